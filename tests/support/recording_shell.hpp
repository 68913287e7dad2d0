// Stands in for the GTK shell: runs UI work inline, opens nothing, and records every
// event delivered to a window.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/window_shell.hpp"
#include "util/strict_json.hpp"

namespace zelbra::testing {

// Window shell for tests in which every window counts as open and opening, closing or quitting has
// no effect. Posted work runs at once on the caller's thread, events are stored as text for
// delivered() to copy out, and a user closing a window is simulated by calling the handler
// registered under its label. One mutex covers the event log and the remote control flag.
class RecordingShell final : public platform::WindowShell {
 public:
  struct Delivery {
    std::string window, event, payload;
  };

  // The work has finished before post returns, so nested posts run inside one another instead of
  // queueing.
  void post(std::function<void()> fn) override { fn(); }
  void present_main_window() override {}
  void quit() override {}
  Result<void> open_window(const WindowOptions&) override { return {}; }
  void close_window(const std::string&) override {}
  bool is_window_open(const std::string&) const override { return true; }
  void set_user_close_handler(const std::string& label, std::function<void()> handler) override {
    close_handlers_[label] = std::move(handler);
  }
  // What the window manager's close button would do to that window.
  void close_by_user(const std::string& label) {
    // A label without a handler is ignored; the handler stays registered, so a second close calls
    // it again.
    if (auto it = close_handlers_.find(label); it != close_handlers_.end()) it->second();
  }
  void deliver_event_to(const std::string& window, const std::string& event,
                        const boost::json::value& payload) override {
    std::lock_guard lock(mutex_);
    // Serialized at delivery, so later changes to the payload cannot alter the record.
    delivered_.push_back({window, event, json::serialize(payload)});
  }

  void set_remote_control_active(bool active) override {
    std::lock_guard lock(mutex_);
    remote_control_active_ = active;
  }
  bool remote_control_active() const {
    std::lock_guard lock(mutex_);
    return remote_control_active_;
  }

  std::vector<Delivery> delivered() const {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Delivery> delivered_;
  std::map<std::string, std::function<void()>> close_handlers_;
  bool remote_control_active_ = false;
};

}  // namespace zelbra::testing
