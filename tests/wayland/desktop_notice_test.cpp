// The control notice against a stand-in notification service on the session's bus (the
// headless session has no GNOME Shell to show notifications): what it asks the desktop
// to show, its button, a dismissed notice coming back, and withdrawing it.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/wayland/desktop_notice.hpp"
#include "support/test_env.hpp"
#include "wayland/fake_notifications.hpp"

namespace zelbra::testing::wayland {
namespace {

using namespace std::chrono_literals;

// The notice's signals arrive through the default main context, as the UI loop runs it.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

class DesktopNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env_or("DBUS_SESSION_BUS_ADDRESS", "").empty())
      GTEST_SKIP() << "needs a session bus: run through tests/wayland/run-in-session.sh";
  }
};

TEST_F(DesktopNoticeTest, NamesTheControllerItsButtonStopsAndADismissedOneComesBack) {
  FakeNotifications desktop;
  ASSERT_TRUE(desktop.owns_name());
  auto notice = platform::wayland::create_desktop_notice();
  std::atomic<int> stops{0};
  ASSERT_TRUE(notice->show("Kontrola aktywna", "Anna Kowalska steruje Twoim komputerem.", "Zatrzymaj", [&] { ++stops; }));
  // Critical, never expiring, with the one button.
  EXPECT_EQ(desktop.calls(1).at(0),
            "Notify Kontrola aktywna|Anna Kowalska steruje Twoim komputerem.|stop,Zatrzymaj|2|0");

  // Only its own button of its own notice counts.
  desktop.invoke_action(99, "stop");
  desktop.invoke_action(7, "default");
  desktop.invoke_action(7, "stop");
  ASSERT_TRUE(pump_until([&] { return stops == 1; }));
  pump_for(200ms);
  EXPECT_EQ(stops, 1);

  // Dismissed by the student: shown again. Expired (a desktop's own rule): left.
  desktop.closed(7, 2);
  ASSERT_TRUE(pump_until([&] { return desktop.calls(0, 0ms).size() == 2; }));
  EXPECT_EQ(desktop.calls(2).at(1), desktop.calls(2).at(0));
  pump_for(100ms);  // the new id comes back
  desktop.closed(8, 1);
  pump_for(200ms);
  EXPECT_EQ(desktop.calls(0, 0ms).size(), 2u);

  // Withdrawn: taken down, and its button no longer stops anything.
  notice->withdraw();
  EXPECT_EQ(desktop.calls(3).at(2), "CloseNotification 8");
  desktop.invoke_action(8, "stop");
  pump_for(200ms);
  EXPECT_EQ(stops, 1);
  notice->withdraw();  // again: nothing to do
  EXPECT_EQ(desktop.calls(0, 0ms).size(), 3u);
}

TEST_F(DesktopNoticeTest, WithoutANotificationServiceShowingFailsClearly) {
  auto notice = platform::wayland::create_desktop_notice();
  auto shown = notice->show("Kontrola aktywna", "x", "Zatrzymaj", [] {});
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.kind(), ErrorKind::Unavailable);
  EXPECT_TRUE(shown.error().starts_with("the desktop shows no notifications")) << shown.error();
  notice->withdraw();
}

}  // namespace
}  // namespace zelbra::testing::wayland
