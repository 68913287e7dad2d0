// The shared X connection helpers: errors of our own requests are caught per display
// instead of ending the process.
#include <gtest/gtest.h>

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

TEST(X11Connection, NoDisplayIsUnavailable) {
  const char* saved = std::getenv("DISPLAY");
  std::string restore = saved ? saved : "";
  setenv("DISPLAY", ":987", 1);
  auto connection = Connection::open();
  setenv("DISPLAY", restore.c_str(), 1);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.kind(), ErrorKind::Unavailable);
}

}  // namespace
}  // namespace zelbra::platform::x11
