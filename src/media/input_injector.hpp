// The controller's input messages turned into actions of the platform's synthesizer:
// fractions mapped to pixels, the key table, modifiers held on the controller's
// behalf, wheel remainders, events dropped while input cannot be synthesised, and the
// clipboard paste with its typing fallback. The same on every platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "media/clipboard.hpp"
#include "media/data_messages.hpp"
#include "media/geometry.hpp"
#include "media/input_synthesizer.hpp"
#include "util/result.hpp"

namespace zelbra::media {

// px = trunc(clamp(x, 0, 1) × width) in single precision; NaN gives 0; saturating.
PixelPoint map_to_screen(float x, float y, FrameSize screen);

// Contract: one call at a time, on a thread where blocking is fine (the room manager
// gives it a thread of its own, so calls run in arrival order). It does not look at
// consent: its caller has already decided that the message may be obeyed.
class InputInjector {
 public:
  using SynthesizerFactory = std::function<Result<std::unique_ptr<InputSynthesizer>>()>;

  // `clipboard` may be null: the "clipboard" paste then types the text instead.
  InputInjector(SynthesizerFactory create_synthesizer, std::shared_ptr<Clipboard> clipboard,
                std::chrono::milliseconds paste_pause = std::chrono::milliseconds(30));
  ~InputInjector();  // the synthesizer releases whatever it still holds
  InputInjector(const InputInjector&) = delete;
  InputInjector& operator=(const InputInjector&) = delete;

  // At start-up: creates the synthesizer, or logs the WARN that injection waits for
  // the first event (and needs no restart once the display allows it).
  void initialise();

  // Succeeds without doing anything while the synthesizer cannot be created (counted
  // in `dropped`, an ERROR every 60 drops). Errors name the failed step.
  Result<void> inject(const InputEvent& event, FrameSize screen);

  bool has_dropped() const;
  std::uint64_t dropped() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelbra::media
