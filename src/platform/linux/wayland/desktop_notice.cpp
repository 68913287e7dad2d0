/*
 * Keeps one notice with a single button on the desktop over the session bus, and puts it back when
 * the user dismisses it. show() connects on first use, takes down the previous notice, records the
 * new one in shared state and sends it, and the id in the reply is what later signals are matched
 * against. Button presses and dismissals arrive on the default main context and reach that state
 * through weak pointers. A dismissal sends the recorded notice again without waiting, while show()
 * and withdraw() block on their calls.
 */
#include "platform/linux/wayland/desktop_notice.hpp"

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace zelbra::platform::wayland {
namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::platform::wayland";
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// Sent with the button's label and compared again when a press is reported, so both uses must stay
// the same string.
constexpr const char* kActionKey = "stop";
// Applies to each call on its own: a show() that replaces a notice makes two, CloseNotification
// and then Notify, so those can block for up to 10 seconds together.
constexpr int kCallTimeoutMs = 5'000;
// NotificationClosed's reason when the user dismissed the notice.
constexpr std::uint32_t kDismissedByUser = 2;

// Takes over `error` and frees it, so a caller must not use it afterwards; null gives "unknown
// error".
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

// What the bus's callbacks reach, through a weak pointer: they may come after the
// notice is gone.
struct NoticeState {
  // Everything needed to send the notice a second time, since on_closed rebuilds the request from
  // here.
  struct Shown {
    std::string title, body, action_label;
    std::function<void()> on_action;
    std::uint32_t id = 0;  // 0 while the desktop has not answered
  };
  // Guards `shown`, which callers of the notice and the UI loop both touch. It is not held during
  // a bus call or while the action runs.
  std::mutex mutex;
  std::optional<Shown> shown;
};
using WeakState = std::weak_ptr<NoticeState>;

// Call with the state's mutex held when `shown` is the shared one; the strings are copied into the
// result. That result is a floating reference, which the D-Bus call it is passed to takes over.
GVariant* notify_parameters(const NoticeState::Shown& shown) {
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // The actions array is a flat list of pairs, key first and then label, so these two lines must
  // keep their order.
  g_variant_builder_add(&actions, "s", kActionKey);
  g_variant_builder_add(&actions, "s", shown.action_label.c_str());
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Critical: kept on screen, not folded away after a few seconds. Resident: pressing
  // the button does not take it down before the app does.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
  g_variant_builder_add(&hints, "{sv}", "resident", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("app.zelbra.desktop"));
  // Replaces nothing (0); never expires (0).
  return g_variant_new("(susssasa{sv}i)", "zelbra", 0u, "app.zelbra.desktop", shown.title.c_str(), shown.body.c_str(),
                       &actions, &hints, 0);
}

void free_weak_state(gpointer data) { delete static_cast<WeakState*>(data); }

void on_action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer data) {
  auto state = static_cast<WeakState*>(data)->lock();
  if (!state) return;
  std::uint32_t id = 0;
  const gchar* key = nullptr;
  // `key` points into `parameters` and is not freed here.
  g_variant_get(parameters, "(u&s)", &id, &key);
  std::function<void()> action;
  {
    std::lock_guard lock(state->mutex);
    // The signal also reports presses on other applications' notices, so both the id and the key
    // must match. While our id is still 0, no real notice matches.
    if (!state->shown || state->shown->id != id || std::string_view(key) != kActionKey) return;
    action = state->shown->on_action;
  }
  // Run on a copy after the lock is released: an action that calls withdraw() or show() takes the
  // same mutex and would otherwise deadlock.
  if (action) action();
}

void on_shown_again(GObject* source, GAsyncResult* result, gpointer data) {
  // Owns the pointer allocated for this one call, so every return below frees it.
  std::unique_ptr<WeakState> weak(static_cast<WeakState*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (!reply) {
    log::warn(kTarget, "control notice not shown again", {log::field("error", error_text(error))});
    return;
  }
  std::uint32_t id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  auto state = weak->lock();
  if (!state) return;
  std::lock_guard lock(state->mutex);
  if (state->shown && state->shown->id == 0) state->shown->id = id;
}

// Dismissed by the student while control goes on: it comes back, as the bar would.
void on_closed(GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
  auto* weak = static_cast<WeakState*>(data);
  auto state = weak->lock();
  if (!state) return;
  std::uint32_t id = 0, reason = 0;
  g_variant_get(parameters, "(uu)", &id, &reason);
  GVariant* again = nullptr;
  {
    std::lock_guard lock(state->mutex);
    if (!state->shown || state->shown->id != id || reason != kDismissedByUser) return;
    // Back to "not answered": signals for the old id stop matching, and on_shown_again stores the
    // new id only where it finds 0.
    state->shown->id = 0;
    again = notify_parameters(*state->shown);
  }
  log::info(kTarget, "control notice dismissed — shown again");
  // Not waited for on the UI loop: the new id is taken when it comes.
  g_dbus_connection_call(bus, kService, kPath, kInterface, "Notify", again, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &on_shown_again, new WeakState(*weak));
}

class GdbusDesktopNotice final : public DesktopNotice {
 public:
  // Withdrawing comes first because it needs the bus. A callback still under way holds its own
  // weak pointer, which no longer locks once the state is gone.
  ~GdbusDesktopNotice() override {
    withdraw();
    if (bus_) {
      for (guint subscription : subscriptions_)
        if (subscription) g_dbus_connection_signal_unsubscribe(bus_, subscription);
      g_object_unref(bus_);
    }
  }

  Result<void> show(std::string title, std::string body, std::string action_label,
                    std::function<void()> on_action) override {
    // Without a bus this fails before the previous notice or the state is touched.
    if (auto connected = connect(); !connected) return connected;
    withdraw();
    GVariant* parameters = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      state_->shown = NoticeState::Shown{std::move(title), std::move(body), std::move(action_label),
                                         std::move(on_action), 0};
      parameters = notify_parameters(*state_->shown);
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kService, kPath, kInterface, "Notify", parameters,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, &error);
    std::lock_guard lock(state_->mutex);
    if (!reply) {
      // Forget the refused notice, so a later withdraw() has nothing to close.
      state_->shown.reset();
      return fail(ErrorKind::Unavailable, fmt::format("the desktop shows no notifications: {}", error_text(error)));
    }
    std::uint32_t id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    if (state_->shown) state_->shown->id = id;
    return {};
  }

  void withdraw() override {
    std::uint32_t id = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->shown) id = state_->shown->id;
      // Cleared before the call below: the NotificationClosed signal it causes then finds nothing
      // shown, and on_closed does not bring the notice back.
      state_->shown.reset();
    }
    // Also the normal path of a first show(), which withdraws before anything has been shown.
    if (id == 0 || !bus_) return;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, kService, kPath, kInterface, "CloseNotification",
                                                  g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  kCallTimeoutMs, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
    } else {
      // Only logged, as the state is already cleared and the caller gets no result.
      log::warn(kTarget, "control notice not withdrawn", {log::field("error", error_text(error))});
    }
  }

 private:
  Result<void> connect() {
    std::lock_guard lock(connect_mutex_);
    // Once connected, later calls stop here; subscribing again would run the action twice for one
    // press. After a failure `bus_` stays null, so the next show() tries again.
    if (bus_) return {};
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) return fail(ErrorKind::Unavailable, fmt::format("no session bus: {}", error_text(error)));
    // In the default main context, whichever thread calls: the UI loop delivers them.
    g_main_context_push_thread_default(nullptr);
    // Each subscription gets its own heap-allocated weak pointer, which GLib releases through
    // free_weak_state when the subscription ends.
    subscriptions_[0] = g_dbus_connection_signal_subscribe(bus_, kService, kInterface, "ActionInvoked", kPath, nullptr,
                                                           G_DBUS_SIGNAL_FLAGS_NONE, &on_action_invoked,
                                                           new WeakState(state_), &free_weak_state);
    subscriptions_[1] = g_dbus_connection_signal_subscribe(bus_, kService, kInterface, "NotificationClosed", kPath,
                                                           nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &on_closed,
                                                           new WeakState(state_), &free_weak_state);
    g_main_context_pop_thread_default(nullptr);
    return {};
  }

  // The lasting strong reference; callbacks lock theirs only while they run.
  std::shared_ptr<NoticeState> state_ = std::make_shared<NoticeState>();
  std::mutex connect_mutex_;
  GDBusConnection* bus_ = nullptr;  // set once, under connect_mutex_
  guint subscriptions_[2] = {0, 0};
};

}  // namespace

// Does not touch the bus yet, so a missing session bus shows up as a failure of show().
std::unique_ptr<DesktopNotice> create_desktop_notice() { return std::make_unique<GdbusDesktopNotice>(); }

}  // namespace zelbra::platform::wayland
