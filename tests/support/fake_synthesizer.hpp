// A synthesizer that records each action as a readable line ("move 960,270",
// "press_button left", "press_key Shift", "press_key 'a'", "scroll vertical 1",
// "type_text abc", "paste", "release_all") into a log the test owns. Tests make an action fail by its
// full line ("press_key Shift") or by its name ("press_key"), and make creation fail
// so that the code under test sees no synthesizer at all.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "media/input_synthesizer.hpp"
#include "media/key_table.hpp"

namespace zelbra::testing {

// Shared between the test and every synthesizer the factory hands out.
struct FakeInput {
  // Every attempted action in order, failed ones included.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex);
    return calls_;
  }
  void clear() {
    std::lock_guard lock(mutex);
    calls_.clear();
  }
  // The action (full line or name) fails with this error until `succeed` is called.
  void fail(const std::string& action, std::string error = "injected failure") {
    std::lock_guard lock(mutex);
    failures[action] = std::move(error);
  }
  void succeed(const std::string& action) {
    std::lock_guard lock(mutex);
    failures.erase(action);
  }
  // While set, creating a synthesizer fails with this reason (kind Unavailable).
  void fail_creation(std::optional<std::string> reason) {
    std::lock_guard lock(mutex);
    creation_failure = std::move(reason);
  }
  int creation_attempts() {
    std::lock_guard lock(mutex);
    return creation_attempts_;
  }
  int destroyed() {
    std::lock_guard lock(mutex);
    return destroyed_;
  }

  std::mutex mutex;
  std::vector<std::string> calls_;
  std::map<std::string, std::string> failures;
  std::optional<std::string> creation_failure;
  // Called with each action's line as it happens, on the synthesizer's thread.
  std::function<void(const std::string&)> on_action;
  // How long each `type_text` call takes, as typing on a real display does; a stop
  // request ends the wait at once and the call fails as cancelled.
  std::chrono::milliseconds type_duration{0};
  int creation_attempts_ = 0;
  int destroyed_ = 0;
};

class FakeSynthesizer final : public media::InputSynthesizer {
 public:
  explicit FakeSynthesizer(std::shared_ptr<FakeInput> input) : input_(std::move(input)) {}
  ~FakeSynthesizer() override {
    std::lock_guard lock(input_->mutex);
    ++input_->destroyed_;
  }

  Result<void> move_pointer(media::PixelPoint point) override {
    return record("move", fmt::format("{},{}", point.x, point.y));
  }
  Result<void> press_button(media::MouseButton button) override { return record("press_button", name(button)); }
  Result<void> release_button(media::MouseButton button) override {
    return record("release_button", name(button));
  }
  Result<void> scroll(media::ScrollAxis axis, std::int32_t steps) override {
    return record("scroll", fmt::format("{} {}", axis == media::ScrollAxis::Vertical ? "vertical" : "horizontal",
                                        steps));
  }
  Result<void> press_key(const media::Key& key) override { return record("press_key", media::key_name(key)); }
  Result<void> release_key(const media::Key& key) override { return record("release_key", media::key_name(key)); }
  Result<void> type_text(std::string_view text, std::stop_token stop) override {
    if (auto recorded = record("type_text", std::string(text)); !recorded) return recorded;
    std::chrono::milliseconds duration;
    {
      std::lock_guard lock(input_->mutex);
      duration = input_->type_duration;
    }
    if (duration.count() > 0) {
      std::mutex mutex;
      std::condition_variable_any woken;
      std::unique_lock lock(mutex);
      woken.wait_for(lock, stop, duration, [] { return false; });
    }
    if (stop.stop_requested()) return zelbra::fail(ErrorKind::Cancelled, "stopped");
    return {};
  }
  Result<void> paste() override { return record("paste", ""); }
  Result<void> release_all() override { return record("release_all", ""); }

  static std::string name(media::MouseButton button) {
    switch (button) {
      case media::MouseButton::Left: return "left";
      case media::MouseButton::Middle: return "middle";
      case media::MouseButton::Right: return "right";
    }
    return "?";
  }

 private:
  Result<void> record(const std::string& action, const std::string& argument) {
    const std::string line = argument.empty() ? action : action + " " + argument;
    std::lock_guard lock(input_->mutex);
    if (input_->on_action) input_->on_action(line);
    input_->calls_.push_back(line);
    for (const auto& key : {line, action}) {
      if (auto it = input_->failures.find(key); it != input_->failures.end()) return zelbra::fail(it->second);
    }
    return {};
  }

  std::shared_ptr<FakeInput> input_;
};

// A factory in the shape the injector takes: a new FakeSynthesizer on each success.
inline std::function<Result<std::unique_ptr<media::InputSynthesizer>>()> fake_synthesizer_factory(
    std::shared_ptr<FakeInput> input) {
  return [input]() -> Result<std::unique_ptr<media::InputSynthesizer>> {
    {
      std::lock_guard lock(input->mutex);
      ++input->creation_attempts_;
      if (input->creation_failure) return zelbra::fail(ErrorKind::Unavailable, *input->creation_failure);
    }
    return std::unique_ptr<media::InputSynthesizer>(std::make_unique<FakeSynthesizer>(input));
  };
}

}  // namespace zelbra::testing
