// A notice the desktop keeps on screen until it is withdrawn, with one button. Where a
// window cannot stay on top without taking the keyboard from the student's own window
// (Wayland), this is how the app says that remote control is on and offers STOP.
#pragma once

#include <functional>
#include <string>

#include "util/result.hpp"

namespace zelbra::platform {

class DesktopNotice {
 public:
  virtual ~DesktopNotice() = default;
  // Shows the notice (or replaces the one shown). `on_action` runs, on some thread of
  // the desktop's, when the user presses the button; not after withdraw().
  virtual Result<void> show(std::string title, std::string body, std::string action_label,
                            std::function<void()> on_action) = 0;
  // Best effort; nothing when nothing is shown.
  virtual void withdraw() = 0;
};

}  // namespace zelbra::platform
