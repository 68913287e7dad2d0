// A stand-in for the desktop's notification service (org.freedesktop.Notifications)
// on the session bus of DBUS_SESSION_BUS_ADDRESS, on a connection and a thread of its
// own: the headless test session has no GNOME Shell to show notifications. No GLib
// type in this header.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelbra::testing::wayland {

// Records each call as a line: "Notify SUMMARY|BODY|ACTIONS|URGENCY|TIMEOUT" (actions
// joined with commas) or "CloseNotification ID". Notices are numbered from 7.
class FakeNotifications {
 public:
  FakeNotifications();
  ~FakeNotifications();
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  // Whether it got the service's name (false: another service has it, or no bus).
  bool owns_name() const;
  // Waits up to `limit` until `count` calls have come; returns all calls so far.
  std::vector<std::string> calls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // What the desktop sends when the user presses a notice's button or closes it.
  void invoke_action(std::uint32_t id, const std::string& key);
  void closed(std::uint32_t id, std::uint32_t reason);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace zelbra::testing::wayland
