// The shared X connection helpers: errors of our own requests are caught per display
// instead of ending the process.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/linux/x11/x11_connection.hpp"
#include "platform/linux/x11/x11_media.hpp"

namespace zelbra::platform::x11 {
namespace {

// As main() does in the app: the adapters and the tests' own windows talk to X from
// several threads. Runs before any test touches X.
const bool kThreadsInitialised = (init_threads(), true);

TEST(X11Connection, ErrorsOfOurRequestsAreTrappedAndReported) {
  auto connection = Connection::open();
  ASSERT_TRUE(connection) << connection.error();
  Display* display = (*connection)->display();
  ErrorTrap trap(display);
  XMapWindow(display, 0x1fffffff);  // no such window
  auto error = trap.sync_and_take();
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("BadWindow"), std::string::npos) << *error;
  EXPECT_FALSE(trap.sync_and_take()) << "taken errors are forgotten";
}

// Without a display every adapter says so with the kind its callers retry on later.
// Another display of the process (the GUI toolkit's) asks about a window that another
// client has destroyed: the error is counted, and the process (whose earlier handler,
// Xlib's default here and GDK's in the app, would end it) goes on.
TEST(X11Connection, AWindowDestroyedByAnotherClientDoesNotEndTheProcess) {
  auto ours = Connection::open();
  ASSERT_TRUE(ours) << ours.error();
  Display* toolkit = XOpenDisplay(nullptr);
  ASSERT_NE(toolkit, nullptr);
  const Window window = XCreateSimpleWindow(toolkit, DefaultRootWindow(toolkit), 0, 0, 10, 10, 0, 0, 0);
  XSync(toolkit, False);
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XDestroyWindow(other, window);  // as xkill or xdotool windowclose would
  XSync(other, False);
  XCloseDisplay(other);

  const auto before = stray_window_error_count();
  XMapWindow(toolkit, window);
  XSync(toolkit, False);
  EXPECT_EQ(stray_window_error_count(), before + 1);
  XCloseDisplay(toolkit);
}

// GDK sets its own handler around each of its error traps. Whatever a toolkit sets, a
// window another client destroyed never reaches it; its other errors still do.
int toolkit_errors = 0;
int toolkit_handler(Display*, XErrorEvent*) {
  ++toolkit_errors;
  return 0;
}

TEST(X11Connection, AToolkitsOwnErrorHandlerGetsItsErrorsButNeverAWindowThatIsGone) {
  auto ours = Connection::open();
  ASSERT_TRUE(ours) << ours.error();
  XErrorHandler before = XSetErrorHandler(toolkit_handler);
  Display* toolkit = XOpenDisplay(nullptr);
  ASSERT_NE(toolkit, nullptr);
  const Window window = XCreateSimpleWindow(toolkit, DefaultRootWindow(toolkit), 0, 0, 10, 10, 0, 0, 0);
  XSync(toolkit, False);
  XDestroyWindow(ours.value()->display(), window);  // another client's doing
  XSync(ours.value()->display(), False);

  const auto stray_before = stray_window_error_count();
  toolkit_errors = 0;
  XMapWindow(toolkit, window);
  XSync(toolkit, False);
  EXPECT_EQ(stray_window_error_count(), stray_before + 1);
  EXPECT_EQ(toolkit_errors, 0);
  XKillClient(toolkit, 0x1fffffff);  // no such resource: BadValue, the toolkit's business
  XSync(toolkit, False);
  EXPECT_EQ(toolkit_errors, 1);
  EXPECT_EQ(XSetErrorHandler(before), toolkit_handler) << "the toolkit gets back what it set";
  XCloseDisplay(toolkit);
}

TEST(X11Connection, EveryAdapterIsUnavailableWithoutADisplay) {
  const char* saved = std::getenv("DISPLAY");
  std::string restore = saved ? saved : "";
  setenv("DISPLAY", ":987", 1);
  std::vector<std::pair<std::string, ErrorKind>> outcomes;
  auto record = [&](std::string name, const auto& created) {
    outcomes.emplace_back(std::move(name), created ? ErrorKind::Other : created.kind());
  };
  record("connection", Connection::open());
  record("screen capturer", create_screen_capturer());
  record("input synthesizer", create_input_synthesizer());
  record("pointer source", create_pointer_source());
  record("clipboard", create_clipboard());
  setenv("DISPLAY", restore.c_str(), 1);
  for (const auto& [name, kind] : outcomes) EXPECT_EQ(kind, ErrorKind::Unavailable) << name;
}

}  // namespace
}  // namespace zelbra::platform::x11
