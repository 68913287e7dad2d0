#include "wayland/desktop_dialog.hpp"

#include "wayland/session_bus.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace zelbra::testing::wayland {

namespace {

using namespace std::chrono_literals;

constexpr const char* kMutterRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kMutterRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kMutterSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr int kCallTimeoutMs = 5'000;
// GTK moves the focus and flips switches at once, but a person is never faster than this.
constexpr auto kBetweenStrokes = 150ms;

std::string error_text(const GError* error) { return error && error->message ? error->message : "unknown error"; }

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Calls mutter and waits for its reply.
Result<VariantPtr> call_mutter(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                               GVariant* parameters, const char* reply_type = nullptr) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kMutterRemoteDesktop, path, interface, method, parameters,
                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                  kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    const bool missing = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    Failure failure = fail(missing ? ErrorKind::Unavailable : ErrorKind::Other,
                           std::string("mutter ") + interface + "." + method + ": " + error_text(error));
    g_error_free(error);
    return failure;
  }
  return VariantPtr(reply);
}

std::vector<std::vector<std::uint32_t>> strokes_for(DialogAnswer answer) {
  using namespace keysym;
  switch (answer) {
    // From where the dialog puts the focus, two tabs reach the "allow remote
    // interaction" switch.
    case DialogAnswer::ShareWithControl:
      return {{kTab}, {kTab}, {kSpace}, {kAltLeft, kLetterS}};
    // Alt+S is the mnemonic of the share button.
    case DialogAnswer::ShareOnly:
      return {{kAltLeft, kLetterS}};
    case DialogAnswer::Cancel:
      return {{kEscape}};
  }
  return {};
}

Result<void> answer_dialog(DialogAnswer answer, std::chrono::milliseconds delay) {
  // The keyboard first, so the dialog's window has heard of it when the keys come.
  auto input = MutterInput::open();
  if (!input) return input.failure();
  std::this_thread::sleep_for(delay);
  for (const auto& stroke : strokes_for(answer)) {
    if (auto typed = (*input)->stroke(stroke); !typed) return typed;
    std::this_thread::sleep_for(kBetweenStrokes);
  }
  return {};
}

}  // namespace

// One session of mutter's remote-desktop API, on a connection of its own.
class MutterInput::Impl {
 public:
  Impl(GDBusConnection* bus, std::string session) : bus_(bus), session_(std::move(session)) {}
  ~Impl() {
    // Stopping removes the virtual devices; should it fail, mutter ends the session
    // when the connection closes.
    (void)call_session("Stop", nullptr);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Result<void> start() { return call_session("Start", nullptr); }
  // Events that make mutter create the devices and change nothing: a lone Shift types
  // nothing, a motion by nothing moves nothing.
  Result<void> announce_devices() {
    for (bool pressed : {true, false})
      if (auto keyed = key(keysym::kShiftLeft, pressed); !keyed) return keyed;
    return call_session("NotifyPointerMotionRelative", g_variant_new("(dd)", 0.0, 0.0));
  }
  Result<void> key(std::uint32_t keysym, bool pressed) {
    return call_session("NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed));
  }

 private:
  Result<void> call_session(const char* method, GVariant* parameters) {
    auto reply = call_mutter(bus_, session_.c_str(), kMutterSession, method, parameters);
    if (!reply) return reply.failure();
    return {};
  }

  GDBusConnection* bus_;
  std::string session_;
};

Result<std::unique_ptr<MutterInput>> MutterInput::open() {
  auto bus = connect_session_bus();
  if (!bus) return bus.failure();
  auto created = call_mutter(*bus, kMutterRemoteDesktopPath, kMutterRemoteDesktop, "CreateSession", nullptr, "(o)");
  if (!created) {
    g_dbus_connection_close_sync(*bus, nullptr, nullptr);
    g_object_unref(*bus);
    return created.failure();
  }
  const gchar* session = nullptr;
  g_variant_get(created->get(), "(&o)", &session);
  auto impl = std::make_unique<Impl>(*bus, session);
  if (auto started = impl->start(); !started) return started.failure();
  if (auto announced = impl->announce_devices(); !announced) return announced.failure();
  return std::unique_ptr<MutterInput>(new MutterInput(std::move(impl)));
}

MutterInput::MutterInput(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MutterInput::~MutterInput() = default;

Result<void> MutterInput::stroke(const std::vector<std::uint32_t>& keysyms) {
  for (auto keysym : keysyms)
    if (auto pressed = impl_->key(keysym, true); !pressed) return pressed;
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it)
    if (auto released = impl_->key(*it, false); !released) return released;
  return {};
}

DialogAnswerer::DialogAnswerer(DialogAnswer answer, std::chrono::milliseconds delay)
    : thread_([this, answer, delay] { outcome_ = answer_dialog(answer, delay); }) {}

DialogAnswerer::~DialogAnswerer() {
  if (thread_.joinable()) thread_.join();
}

Result<void> DialogAnswerer::wait() {
  if (thread_.joinable()) thread_.join();
  return outcome_;
}

}  // namespace zelbra::testing::wayland
