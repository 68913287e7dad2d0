// A local-input watch driven by the test: `hold_stop_chord` and `touch` play the student
// and call the callbacks given to `start`, on the test's thread (the real watch calls
// them on a thread of its own). Shared state, so a test keeps a pointer after handing
// the watch to the platform.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "media/local_input.hpp"

namespace zelbra::testing {

class FakeLocalInputWatch final : public media::LocalInputWatch {
 public:
  struct State {
    std::mutex mutex;
    std::optional<media::LocalInputCallbacks> callbacks;  // set while started
    int starts = 0;
    int stops = 0;
    std::optional<std::string> start_failure;  // makes the next start fail
  };

  explicit FakeLocalInputWatch(std::shared_ptr<State> state = std::make_shared<State>()) : state_(std::move(state)) {}
  ~FakeLocalInputWatch() override { stop(); }

  Result<void> start(media::LocalInputCallbacks callbacks) override {
    std::lock_guard lock(state_->mutex);
    if (state_->start_failure) {
      auto text = std::move(*state_->start_failure);
      state_->start_failure.reset();
      return fail(std::move(text));
    }
    if (state_->callbacks) return fail("the local input watch is already running");
    state_->callbacks = std::move(callbacks);
    ++state_->starts;
    return {};
  }
  void stop() override {
    std::lock_guard lock(state_->mutex);
    if (!state_->callbacks) return;
    state_->callbacks.reset();
    ++state_->stops;
  }

  const std::shared_ptr<State>& state() const { return state_; }

  // False when the watch is not running (nothing would be reported).
  bool hold_stop_chord() { return call(&media::LocalInputCallbacks::stop_chord_held); }
  bool touch() { return call(&media::LocalInputCallbacks::local_activity); }

 private:
  bool call(std::function<void()> media::LocalInputCallbacks::*which) {
    std::function<void()> callback;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->callbacks) return false;
      callback = (*state_->callbacks).*which;
    }
    if (callback) callback();
    return true;
  }

  std::shared_ptr<State> state_;
};

}  // namespace zelbra::testing
