// Answers the desktop's own dialogs in the Wayland tests the way a student would: with
// keys typed through mutter's remote-desktop API (org.gnome.Mutter.RemoteDesktop), which
// reach whatever window has the keyboard focus. Each user has a bus connection of its
// own to the session bus in DBUS_SESSION_BUS_ADDRESS. No GLib type in this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "util/result.hpp"

namespace zelbra::testing::wayland {

// The keysyms the tests type.
namespace keysym {
inline constexpr std::uint32_t kTab = 0xff09;
inline constexpr std::uint32_t kSpace = 0x20;
inline constexpr std::uint32_t kEscape = 0xff1b;
inline constexpr std::uint32_t kAltLeft = 0xffe9;
inline constexpr std::uint32_t kShiftLeft = 0xffe1;
inline constexpr std::uint32_t kLetterS = 0x73;
}  // namespace keysym

// Mutter's virtual keyboard and pointer, for as long as the object lives. Mutter
// creates them only at their first event, and windows hear of a keyboard or a pointer
// (the focused one then gets its focus-in) a moment after that: events sent before are
// lost. So opening sends a lone Shift and a motion by nothing. A test that holds one open
// has a seat with a keyboard and a pointer, as a real desktop has. Each call waits for
// mutter's reply, so keys arrive in the order they were sent.
class MutterInput {
 public:
  // Fails with `ErrorKind::Unavailable` when there is no session bus or no mutter on it.
  static Result<std::unique_ptr<MutterInput>> open();
  ~MutterInput();
  MutterInput(const MutterInput&) = delete;
  MutterInput& operator=(const MutterInput&) = delete;

  // Presses the keys in the order given and releases them in reverse: one key, or a
  // chord such as {Alt_L, s}. Mutter adds Shift or AltGr itself where the layout needs
  // one of them for a keysym, but not both: it sends the bare key then (a capital Polish
  // letter needs {Shift_L, zabovedot}, not Zabovedot).
  Result<void> stroke(const std::vector<std::uint32_t>& keysyms);

  class Impl;

 private:
  explicit MutterInput(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

enum class DialogAnswer { ShareWithControl, ShareOnly, Cancel };

// Answers the desktop's share dialog the way a student would, once it has had time to show.
// Runs on a thread of its own from construction; `wait()` joins it and says whether every call went through.
class DialogAnswerer {
 public:
  explicit DialogAnswerer(DialogAnswer answer, std::chrono::milliseconds delay = std::chrono::milliseconds(1500));
  ~DialogAnswerer();  // joins
  DialogAnswerer(const DialogAnswerer&) = delete;
  DialogAnswerer& operator=(const DialogAnswerer&) = delete;

  Result<void> wait();

 private:
  Result<void> outcome_;
  std::thread thread_;  // last: it writes `outcome_`
};

}  // namespace zelbra::testing::wayland
