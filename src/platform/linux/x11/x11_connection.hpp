// One Xlib connection and a way to catch the X errors of one's own requests. For the
// X11 adapters' .cpp files only (see x11_media.hpp on why).
#pragma once

#include <X11/Xlib.h>

#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zelbra::platform::x11 {

class Connection {
 public:
  // Opens $DISPLAY. Fails with `ErrorKind::Unavailable` ("no X display: ...").
  static Result<std::unique_ptr<Connection>> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* display() const { return display_; }
  Window root() const;

 private:
  explicit Connection(Display* display) : display_(display) {}
  Display* display_;
};

// Collects the X errors that requests on `display` made by this thread raise while
// the trap lives; other errors (the GUI toolkit's) go to the handler the toolkit set,
// except those about a window that is gone (BadWindow, BadDrawable, BadPixmap, RENDER's
// BadPicture), which only count (see stray_window_error_count). Traps nest.
// Errors about windows that no longer exist, outside any trap: another client destroyed
// one of the app's windows while requests for it were on their way.
std::uint64_t stray_window_error_count();

class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to process every request so far (XSync), then returns the
  // first error caught, as "BadMatch (request 73)", and forgets it.
  std::optional<std::string> sync_and_take();
  // The first error caught so far, without a round trip.
  std::optional<int> first_error_code() const { return first_error_; }

 private:
  friend int trap_handler(Display*, XErrorEvent*);
  Display* display_;
  ErrorTrap* outer_;
  std::optional<int> first_error_;
  std::optional<std::string> first_text_;
};

}  // namespace zelbra::platform::x11
