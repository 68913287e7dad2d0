// Input delay: from an inject call to the X server having processed the event (each
// call ends with a round trip). Run under Xvfb:
//   xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" build/zelbra_bench --benchmark_filter=BM_Input
// The p50/p99 counters are per call, in microseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "platform/linux/x11/x11_media.hpp"

namespace {

using zelbra::media::InputSynthesizer;

template <class Call>
void measure(benchmark::State& state, Call call) {
  auto created = zelbra::platform::x11::create_input_synthesizer();
  if (!created) {
    state.SkipWithError(created.error().c_str());
    return;
  }
  InputSynthesizer& synth = **created;
  std::vector<double> micros;
  micros.reserve(100'000);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = call(synth, i++);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!ok) {
      state.SkipWithError("inject call failed");
      return;
    }
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}

void BM_InputMovePointer(benchmark::State& state) {
  measure(state, [](InputSynthesizer& synth, std::size_t i) {
    const auto x = static_cast<std::int32_t>(100 + i % 1000);
    return static_cast<bool>(synth.move_pointer({x, static_cast<std::int32_t>(100 + i % 700)}));
  });
}
BENCHMARK(BM_InputMovePointer)->Unit(benchmark::kMicrosecond);

void BM_InputKeyPressRelease(benchmark::State& state) {
  measure(state, [](InputSynthesizer& synth, std::size_t) {
    return synth.press_key(U'a') && synth.release_key(U'a');
  });
}
BENCHMARK(BM_InputKeyPressRelease)->Unit(benchmark::kMicrosecond);

void BM_InputClick(benchmark::State& state) {
  measure(state, [](InputSynthesizer& synth, std::size_t) {
    return synth.press_button(zelbra::media::MouseButton::Left) &&
           synth.release_button(zelbra::media::MouseButton::Left);
  });
}
BENCHMARK(BM_InputClick)->Unit(benchmark::kMicrosecond);

// A character the layout lacks, typed on a borrowed key code (remapped once, then
// reused while it is held).
void BM_InputTypeCharacterOffLayout(benchmark::State& state) {
  measure(state, [](InputSynthesizer& synth, std::size_t) { return static_cast<bool>(synth.type_text("ż")); });
}
BENCHMARK(BM_InputTypeCharacterOffLayout)->Unit(benchmark::kMicrosecond);

}  // namespace
