#include "platform/linux/x11/x11_connection.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/linux/x11/x11_media.hpp"

namespace zelbra::platform::x11 {

int trap_handler(Display* display, XErrorEvent* event);

namespace {

thread_local ErrorTrap* innermost_trap = nullptr;
XErrorHandler previous_handler = nullptr;
std::mutex handler_mutex;
std::atomic<std::uint64_t> stray_window_errors{0};

// Puts our handler in front again if somebody (the GUI toolkit opening its display)
// replaced it, keeping theirs as the one to pass foreign errors to.
void ensure_handler() {
  std::lock_guard lock(handler_mutex);
  XErrorHandler current = XSetErrorHandler(trap_handler);
  if (current != trap_handler) previous_handler = current;
}

}  // namespace

int trap_handler(Display* display, XErrorEvent* event) {
  for (auto* trap = innermost_trap; trap; trap = trap->outer_) {
    if (trap->display_ != display) continue;
    if (!trap->first_error_) {
      char name[128] = {};
      XGetErrorText(display, event->error_code, name, sizeof name);
      trap->first_error_ = event->error_code;
      trap->first_text_ = fmt::format("{} (request {})", name, static_cast<int>(event->request_code));
    }
    return 0;
  }
  // A window that another client destroyed (the control bar closed with xkill, say) is
  // still named in requests the toolkit had queued for it. GDK would end the process
  // over that; the app notices the window is gone and carries on instead.
  if (event->error_code == BadWindow || event->error_code == BadDrawable) {
    stray_window_errors.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  return previous_handler ? previous_handler(display, event) : 0;
}

std::uint64_t stray_window_error_count() { return stray_window_errors.load(std::memory_order_relaxed); }

void init_threads() { XInitThreads(); }

Result<std::unique_ptr<Connection>> Connection::open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return fail(ErrorKind::Unavailable, "no X display: DISPLAY is not set");
  Display* display = XOpenDisplay(name);
  if (!display) return fail(ErrorKind::Unavailable, fmt::format("no X display: cannot open {}", name));
  ensure_handler();
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::~Connection() { XCloseDisplay(display_); }

Window Connection::root() const { return DefaultRootWindow(display_); }

ErrorTrap::ErrorTrap(Display* display) : display_(display), outer_(innermost_trap) {
  ensure_handler();
  innermost_trap = this;
}

ErrorTrap::~ErrorTrap() { innermost_trap = outer_; }

std::optional<std::string> ErrorTrap::sync_and_take() {
  XSync(display_, False);
  auto text = std::move(first_text_);
  first_text_.reset();
  first_error_.reset();
  return text;
}

}  // namespace zelbra::platform::x11
