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
#include "wayland/session_bus.hpp"

namespace zelbra::testing::wayland {
namespace {

using namespace std::chrono_literals;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

// org.freedesktop.Notifications on a connection and a thread of its own. It records
// each call as a line ("Notify summary|body|actions|urgency|timeout" or
// "CloseNotification ID") and numbers notices from 7.
class FakeNotifications {
 public:
  FakeNotifications() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return ready_; });
  }
  ~FakeNotifications() {
    g_main_loop_quit(loop_);
    thread_.join();
  }

  bool owns_name() const { return owned_; }

  // Waits until `count` calls have come; returns them all.
  std::vector<std::string> calls(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return calls_.size() >= count; });
    return calls_;
  }

  void emit(const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  signal, parameters, nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    auto bus = connect_session_bus();
    if (bus) {
      bus_ = *bus;
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeNotifications::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        owned_ = result == 1;
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mutex_);
      ready_ = true;
    }
    changed_.notify_all();
    g_main_loop_run(loop_);
    if (bus_) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeNotifications*>(data);
    std::string line = method;
    if (std::string_view(method) == "Notify") {
      const gchar *summary = nullptr, *body = nullptr;
      GVariant *actions = nullptr, *hints = nullptr;
      gint32 timeout = -1;
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body, &actions, &hints,
                    &timeout);
      line += std::string(" ") + summary + "|" + body + "|";
      gsize count = 0;
      const gchar** words = g_variant_get_strv(actions, &count);
      for (gsize i = 0; i < count; ++i) line += std::string(i ? "," : "") + words[i];
      g_free(words);
      guchar urgency = 0;
      g_variant_lookup(hints, "urgency", "y", &urgency);
      line += "|" + std::to_string(urgency) + "|" + std::to_string(timeout);
      g_variant_unref(actions);
      g_variant_unref(hints);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self->next_id_++));
    } else {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      line += " " + std::to_string(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::move(line));
    }
    self->changed_.notify_all();
  }

  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::atomic<bool> owned_{false};
  guint32 next_id_ = 7;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::vector<std::string> calls_;
  std::thread thread_;
};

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
  desktop.emit("ActionInvoked", g_variant_new("(us)", 99u, "stop"));
  desktop.emit("ActionInvoked", g_variant_new("(us)", 7u, "default"));
  desktop.emit("ActionInvoked", g_variant_new("(us)", 7u, "stop"));
  ASSERT_TRUE(pump_until([&] { return stops == 1; }));
  pump_for(200ms);
  EXPECT_EQ(stops, 1);

  // Dismissed by the student: shown again. Expired (a desktop's own rule): left.
  desktop.emit("NotificationClosed", g_variant_new("(uu)", 7u, 2u));
  ASSERT_TRUE(pump_until([&] { return desktop.calls(0).size() == 2; }));
  EXPECT_EQ(desktop.calls(2).at(1), desktop.calls(2).at(0));
  pump_for(100ms);  // the new id comes back
  desktop.emit("NotificationClosed", g_variant_new("(uu)", 8u, 1u));
  pump_for(200ms);
  EXPECT_EQ(desktop.calls(0).size(), 2u);

  // Withdrawn: taken down, and its button no longer stops anything.
  notice->withdraw();
  EXPECT_EQ(desktop.calls(3).at(2), "CloseNotification 8");
  desktop.emit("ActionInvoked", g_variant_new("(us)", 8u, "stop"));
  pump_for(200ms);
  EXPECT_EQ(stops, 1);
  notice->withdraw();  // again: nothing to do
  EXPECT_EQ(desktop.calls(0).size(), 3u);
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
