#include "platform/linux/x11/x11_connection.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/linux/x11/x11_media.hpp"

namespace zelbra::platform::x11 {

int trap_handler(Display* display, XErrorEvent* event);

namespace {

thread_local ErrorTrap* innermost_trap = nullptr;
std::atomic<std::uint64_t> stray_window_errors{0};

using SetErrorHandler = XErrorHandler (*)(XErrorHandler);

// Xlib's own XSetErrorHandler (this file defines the name for everyone else, below).
SetErrorHandler xlib_set_error_handler() {
  static const auto real = reinterpret_cast<SetErrorHandler>(dlsym(RTLD_NEXT, "XSetErrorHandler"));
  return real;
}

std::mutex handler_mutex;
// The handler the rest of the process believes is current (GDK's, while it has one of
// its error traps open); errors that are not ours go there. Null: Xlib's default.
XErrorHandler foreign_handler = nullptr;
XErrorHandler xlib_default_handler = nullptr;
bool installed = false;
// The RENDER extension's "no such picture" error code on this server, or 0: a window's
// pictures go with it. Extension error codes are the server's, the same on every
// connection, so they are looked up once.
std::atomic<int> render_bad_picture{0};

void look_up_render_errors() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return;
  Display* display = XOpenDisplay(name);
  if (!display) return;
  int opcode = 0, first_event = 0, first_error = 0;
  // RenderBadPictFormat, then RenderBadPicture.
  if (XQueryExtension(display, "RENDER", &opcode, &first_event, &first_error)) render_bad_picture = first_error + 1;
  XCloseDisplay(display);
}

void ensure_handler() {
  {
    std::lock_guard lock(handler_mutex);
    if (installed) return;
  }
  look_up_render_errors();
  std::lock_guard lock(handler_mutex);
  if (installed) return;
  const auto real = xlib_set_error_handler();
  if (real == nullptr) return;
  // Xlib's default, to stand in for a null foreign handler.
  XErrorHandler before = real(nullptr);
  xlib_default_handler = real(before);
  if (before != trap_handler) foreign_handler = before;
  real(trap_handler);
  installed = true;
}

}  // namespace
}  // namespace zelbra::platform::x11

// Every X error handler of the process goes through here: ours stays the current one,
// and the one asked for becomes the handler ours passes others' errors to. GDK sets and
// restores its handler around each of its error traps, many times a second from the
// GUI thread while other threads use X too; with plain XSetErrorHandler, an error could
// reach GDK's handler outside its traps (a request for a bar window that another client
// has just destroyed), and GDK ends the process over it. Errors about windows that are
// gone are ignored even while a GDK trap is open: the request behind one may well have
// been made before the trap (GDK's trap then returns no error for it, which its callers
// take as the window being usable, and they fail on their next request the same way).
extern "C" XErrorHandler XSetErrorHandler(XErrorHandler handler) {
  using namespace zelbra::platform::x11;
  const auto real = xlib_set_error_handler();
  if (real == nullptr) return nullptr;
  std::lock_guard lock(handler_mutex);
  if (!installed) {
    // Before ours is in place the call is Xlib's own.
    return real(handler);
  }
  XErrorHandler before = foreign_handler;
  foreign_handler = handler == trap_handler ? foreign_handler : handler;
  return before;
}

namespace zelbra::platform::x11 {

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
  // still named in requests the toolkit had queued for it, and so are what went with
  // it: its pictures and the pixmaps drawn for it. GDK would end the process over that;
  // the app notices the window is gone and carries on instead.
  const int render_picture = render_bad_picture.load(std::memory_order_relaxed);
  if (event->error_code == BadWindow || event->error_code == BadDrawable || event->error_code == BadPixmap ||
      (render_picture != 0 && event->error_code == render_picture)) {
    stray_window_errors.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  XErrorHandler foreign;
  {
    std::lock_guard lock(handler_mutex);
    foreign = foreign_handler ? foreign_handler : xlib_default_handler;
  }
  return foreign ? foreign(display, event) : 0;
}

std::uint64_t stray_window_error_count() { return stray_window_errors.load(std::memory_order_relaxed); }

void init_threads() { XInitThreads(); }

void install_error_handler() { ensure_handler(); }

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
