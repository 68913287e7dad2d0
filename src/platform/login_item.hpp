// Whether the app starts by itself when the user logs in to the desktop. It starts then
// without a window (see kStartedAtLoginArg): the push channel is up when a lesson begins,
// and the student opens the window from the tray or the app menu when they want it.
#pragma once

#include <string_view>

#include "util/result.hpp"

namespace zelbra::platform {

// The one argument a start at login passes.
inline constexpr std::string_view kStartedAtLoginArg = "--autostart";

class LoginItem {
 public:
  virtual ~LoginItem() = default;
  virtual Result<bool> enabled() const = 0;
  // Idempotent. Errors name what could not be written, never more.
  virtual Result<void> set_enabled(bool enabled) = 0;
};

}  // namespace zelbra::platform
