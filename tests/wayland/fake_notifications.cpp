/*
 * Serves the notification interface from a worker thread with its own GLib main loop, and lets a
 * test read the calls that came and send signals back. The constructor starts the thread and
 * blocks until setup has succeeded or failed. After that on_call answers on the worker thread and
 * records a line, which calls() waits for under the shared mutex, while signals are sent straight
 * from the test's thread over the same connection. Destruction ends the loop and joins the thread.
 */
#include "wayland/fake_notifications.hpp"

#include <gio/gio.h>

#include <atomic>

#include "wayland/session_bus.hpp"

namespace zelbra::testing::wayland {
namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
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

}  // namespace

// Owned jointly by the FakeNotifications object and the thread's lambda. The thread writes loop
// and bus before it sets ready under the mutex, so the other thread may read both without a lock
// once the constructor has returned.
struct FakeNotifications::State {
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  std::atomic<bool> owned{false};
  // Used only by on_call, on the worker thread, so it needs no lock.
  guint32 next_id = 7;
  std::mutex mutex;
  std::condition_variable changed;
  // Also set when the connection or the name could not be had; otherwise the constructor would
  // wait for ever.
  bool ready = false;
  std::vector<std::string> calls;

  void record(std::string line) {
    {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(line));
    }
    changed.notify_all();
  }

  void emit(const char* signal, GVariant* parameters) {
    if (!bus) return;
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kInterface, signal, parameters, nullptr);
    // Blocks until the signal has been written out, so it is on its way before the test takes its
    // next step.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<State*>(data);
    std::string line = method;
    if (std::string_view(method) == "Notify") {
      const gchar *summary = nullptr, *body = nullptr;
      GVariant *actions = nullptr, *hints = nullptr;
      gint32 timeout = -1;
      // The "&" strings point into parameters and are not freed; the "@" values are references of
      // our own, released below. The three nulls skip the application name, the id to replace and
      // the icon.
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body, &actions, &hints,
                    &timeout);
      line += std::string(" ") + summary + "|" + body + "|";
      gsize count = 0;
      const gchar** words = g_variant_get_strv(actions, &count);
      for (gsize i = 0; i < count; ++i) line += std::string(i ? "," : "") + words[i];
      // Frees the array alone: the strings in it belong to actions, which therefore has to outlive
      // the loop above.
      g_free(words);
      // Stays 0 when the hint is absent or is not a byte.
      guchar urgency = 0;
      g_variant_lookup(hints, "urgency", "y", &urgency);
      line += "|" + std::to_string(urgency) + "|" + std::to_string(timeout);
      g_variant_unref(actions);
      g_variant_unref(hints);
      // The first notice gets 7 and the next 8, whatever id the caller asked to replace.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self->next_id++));
    } else {
      // This can only be CloseNotification, since GLib itself refuses methods that the
      // introspection XML does not list.
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      line += " " + std::to_string(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    self->record(std::move(line));
  }

  void run() {
    GMainContext* context = g_main_context_new();
    // GDBus delivers calls to the context that is thread-default at registration. Without this
    // push they would go to the global default context, which this loop does not run.
    g_main_context_push_thread_default(context);
    loop = g_main_loop_new(context, FALSE);
    if (auto connected = connect_session_bus()) {
      bus = *connected;
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&State::on_call, nullptr, nullptr, {}};
      // Registered before the name is requested, so a client that finds the name finds the object
      // too.
      g_dbus_connection_register_object(bus, kPath, info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // 1 means this connection is now the primary owner; any other result leaves owned false.
        owned = result == 1;
        g_variant_unref(reply);
      }
    }
    {
      std::lock_guard lock(mutex);
      ready = true;
    }
    changed.notify_all();
    g_main_loop_run(loop);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
};

FakeNotifications::FakeNotifications() : state_(std::make_shared<State>()) {
  thread_ = std::thread([state = state_] { state->run(); });
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [this] { return state_->ready; });
}

FakeNotifications::~FakeNotifications() {
  g_main_loop_quit(state_->loop);
  thread_.join();
}

bool FakeNotifications::owns_name() const { return state_->owned; }

std::vector<std::string> FakeNotifications::calls(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // The wait's result is ignored: after a timeout the caller gets a list shorter than it asked
  // for. A count of 0 returns at once, which makes a plain snapshot.
  state_->changed.wait_for(lock, limit, [&] { return state_->calls.size() >= count; });
  return state_->calls;
}

// The id and key are sent as given, without a check that such a notice exists, so a test can also
// send an id that was not handed out.
void FakeNotifications::invoke_action(std::uint32_t id, const std::string& key) {
  state_->emit("ActionInvoked", g_variant_new("(us)", id, key.c_str()));
}

void FakeNotifications::closed(std::uint32_t id, std::uint32_t reason) {
  state_->emit("NotificationClosed", g_variant_new("(uu)", id, reason));
}

}  // namespace zelbra::testing::wayland
