/*
 * Opens one desktop portal session over D-Bus that combines remote input with screen casting, then
 * sends pointer and keyboard events into it. Opening runs in a fixed order: create the session,
 * select devices, select a source, start, then fetch the PipeWire descriptor, because the later
 * steps all name the handle that the first one returned. The steps up to the start go through a
 * Request, which turns the portal's asynchronous answer into a blocking wait; input events are
 * plain blocking calls that skip it. The session object owns the bus reference, the handle and the
 * descriptor until it is destroyed, and a mutex keeps input calls and closing from overlapping.
 */
#include "platform/linux/wayland/portal_session.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include <fmt/format.h>

#include "logging/log.hpp"

namespace zelbra::platform::wayland {

namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::platform::wayland";
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// Limits one D-Bus call, here 10 seconds, not the user's decision: the portal replies to a request
// at once with a handle, and the answer comes later as a signal.
constexpr int kCallTimeoutMs = 10'000;

// Device types and source types of the portal.
constexpr std::uint32_t kKeyboard = 1;
constexpr std::uint32_t kPointer = 2;
constexpr std::uint32_t kMonitor = 1;
// A cursor_mode value, not a source type: the cursor is left out of the picture and described in
// the stream's metadata instead.
constexpr std::uint32_t kCursorMetadata = 4;

// Response codes of org.freedesktop.portal.Request.
constexpr std::uint32_t kResponseCancelled = 1;

// The free function is a template argument, so the deleter has no state and the smart pointer
// stays as small as a raw one.
template <class T, void (*Free)(T*)>
struct GFree {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};
using VariantPtr = std::unique_ptr<GVariant, GFree<GVariant, g_variant_unref>>;
using ErrorPtr = std::unique_ptr<GError, GFree<GError, g_error_free>>;

std::string error_text(const GError* error) { return error && error->message ? error->message : "unknown error"; }

// Returns a reference that the caller must drop with g_object_unref. The connection itself is
// shared by the whole process, so it is released and not closed.
Result<GDBusConnection*> session_bus() {
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!bus) return fail(ErrorKind::Unavailable, "no session bus: " + error_text(raw));
  return bus;
}

// Blocks until the reply, an error or the timeout. A floating `parameters` is consumed even when
// the call fails, so callers must not free it. A null `reply_type` accepts a reply of any type.
Result<VariantPtr> call(GDBusConnection* bus, const char* path, const char* interface, const char* method,
                        GVariant* parameters, const char* reply_type) {
  GError* raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, kPortal, path, interface, method, parameters,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw);
  ErrorPtr error(raw);
  if (!reply) {
    // These four errors mean that the portal, interface, method or object isn't there, so trying
    // again won't help. They become Unavailable, which with_one_retry passes straight through; a
    // timeout, for example, becomes Other.
    const bool missing = raw && (g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                                 g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                                 g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
                                 g_error_matches(raw, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT));
    return fail(missing ? ErrorKind::Unavailable : ErrorKind::Other,
                fmt::format("portal {}.{}: {}", interface, method, error_text(raw)));
  }
  return VariantPtr(reply);
}

// Returns 0 both when the interface is missing and when the query fails for another reason, so
// callers read 0 as "not usable".
std::uint32_t interface_version(GDBusConnection* bus, const char* interface) {
  auto reply = call(bus, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", interface, "version"), "(v)");
  if (!reply) return 0;
  // Properties.Get wraps its value twice: child 0 of the "(v)" tuple is still a variant, and only
  // unpacking that gives the number.
  VariantPtr boxed(g_variant_get_child_value(reply->get(), 0));
  VariantPtr value(g_variant_get_variant(boxed.get()));
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_UINT32) ? g_variant_get_uint32(value.get()) : 0;
}

// "handle_token"s must be unique per connection; the portal builds the request's path
// from them and the sender's name.
std::string next_token() {
  // Atomic, so that sessions opened on different threads don't draw the same number. With process
  // id 4242 the tokens run zelbra4242_0, zelbra4242_1 and so on.
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("zelbra{}_{}", static_cast<long>(getpid()), counter.fetch_add(1));
}

// Must match the portal's own path rule exactly, or the answer is never seen. Sender ":1.42" with
// token "zelbra4242_0" gives /org/freedesktop/portal/desktop/request/1_42/zelbra4242_0.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (auto& c : sender)
    if (c == '.') c = '_';
  return fmt::format("/org/freedesktop/portal/desktop/request/{}/{}", sender, token);
}

// One portal request: subscribe to its Response first (the answer may come before the
// call returns), call, then run a private main context until the answer or a stop.
class Request {
 public:
  Request(GDBusConnection* bus, std::stop_token stop) : bus_(bus), stop_(std::move(stop)) {
    // A private context means that waiting here dispatches only this request's signal and none of
    // the application's other event sources.
    context_ = g_main_context_new();
    token_ = next_token();
    path_ = request_path(bus_, token_);
  }
  ~Request() {
    // The subscription holds a raw pointer to this object, so it has to end before the object
    // does. Nothing can be delivered in between, since only run() iterates the context.
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_main_context_unref(context_);
  }
  const std::string& token() const { return token_; }

  // `parameters` must carry "handle_token" = token() in its options.
  Result<VariantPtr> run(const char* interface, const char* method, GVariant* parameters) {
    // GDBus delivers a signal in the context that was thread-default when the subscription was
    // made. Without this push, on_response would be queued elsewhere and the loop below would
    // never see the answer.
    g_main_context_push_thread_default(context_);
    subscription_ = g_dbus_connection_signal_subscribe(bus_, kPortal, "org.freedesktop.portal.Request", "Response",
                                                       path_.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NO_MATCH_RULE,
                                                       &Request::on_response, this, nullptr);
    g_main_context_pop_thread_default(context_);
    // The match rule is added by hand: GDBus's own would be sent without waiting, and a
    // fast answer could come before the bus applies it.
    add_match();
    // Success here only means that the portal accepted the request. On failure the destructor
    // removes the subscription.
    auto called = call(bus_, kPortalPath, interface, method, parameters, "(o)");
    if (!called) return called.failure();
    // A stop usually comes from another thread while the loop is blocked, and the wakeup makes it
    // check again. A wakeup sent just before the loop blocks isn't lost: the next iteration
    // returns at once. The callback is destroyed when run() returns, so it can't touch a freed
    // context.
    std::stop_callback wake(stop_, [this] { g_main_context_wakeup(context_); });
    while (!answered_ && !stop_.stop_requested()) g_main_context_iteration(context_, TRUE);
    // Tests the answer and not the stop: if both came together, the answer counts and the request
    // is not closed.
    if (!answered_) {
      // Closing the request takes the dialog down; an open dialog without its client
      // is what crashes some portal back ends.
      (void)call(bus_, path_.c_str(), "org.freedesktop.portal.Request", "Close", nullptr, nullptr);
      return fail(ErrorKind::Cancelled, fmt::format("portal {}: stopped while waiting for the answer", method));
    }
    if (code_ == kResponseCancelled) return fail(ErrorKind::Cancelled, std::string(kDialogCancelled));
    if (code_ != 0) return fail(fmt::format("portal {} failed (response {})", method, code_));
    // Moves the results out of the member, so a Request serves for one run only; a retry needs a
    // new one with a new token.
    return std::move(results_);
  }

 private:
  // Calls the bus daemon and waits for its reply, so the rule is in force before run() sends the
  // request. The rule names the exact path, which keeps other requests' answers out.
  void add_match() {
    const auto rule = fmt::format("type='signal',sender='{}',interface='org.freedesktop.portal.Request',"
                                  "member='Response',path='{}'", kPortal, path_);
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", rule.c_str()),
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw));
    ErrorPtr error(raw);
    if (!reply) log::warn(kTarget, "portal: AddMatch failed", {log::field("error", error_text(raw))});
  }

  // Runs inside run()'s loop on the same thread, so the plain members need no lock.
  static void on_response(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                          gpointer self_ptr) {
    auto* self = static_cast<Request*>(self_ptr);
    // g_variant_get requires a matching type, so a signal of another shape is ignored and the wait
    // goes on.
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
    GVariant* results = nullptr;
    // "@a{sv}" hands over a new reference to the dictionary, which results_ then owns; it outlives
    // the signal's parameters.
    g_variant_get(parameters, "(u@a{sv})", &self->code_, &results);
    self->results_.reset(results);
    self->answered_ = true;
  }

  GDBusConnection* bus_;
  std::stop_token stop_;
  GMainContext* context_ = nullptr;
  std::string token_;
  std::string path_;
  guint subscription_ = 0;
  bool answered_ = false;
  std::uint32_t code_ = 0;
  VariantPtr results_;
};

// Returns the builder still open so that callers can add entries. Passing it to g_variant_new for
// an "a{sv}" ends and clears it, so each builder is good for one message.
GVariantBuilder options_with_token(const std::string& token) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  return builder;
}

// The first request after the portal's back end (re)started may fail with response 2.
template <class F>
Result<VariantPtr> with_one_retry(F attempt) {
  auto first = attempt();
  // A refusal or a stop must not be followed by a second try, and a missing portal won't appear by
  // asking again. Other failures get exactly one more attempt, whose result is final.
  if (first || first.kind() == ErrorKind::Cancelled || first.kind() == ErrorKind::Unavailable) return first;
  log::info(kTarget, "portal request failed once — trying again", {log::field("error", first.error())});
  return attempt();
}

// Reads the answer to Start. Without any stream there is nothing to show or to aim the pointer at,
// so the result is empty even if devices were granted.
std::optional<PortalGrant> grant_from(GVariant* results) {
  PortalGrant grant;
  std::uint32_t devices = 0;
  if (g_variant_lookup(results, "devices", "u", &devices)) {
    // The portal reports what was really granted, which may be less than was asked for: devices =
    // 2 gives a pointer but no keyboard.
    grant.keyboard = (devices & kKeyboard) != 0;
    grant.pointer = (devices & kPointer) != 0;
  }
  VariantPtr streams(g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
  if (!streams || g_variant_n_children(streams.get()) == 0) return std::nullopt;
  // Only the first stream is used, which fits the "multiple" = false that open() sends.
  VariantPtr first(g_variant_get_child_value(streams.get(), 0));
  GVariant* props = nullptr;
  g_variant_get(first.get(), "(u@a{sv})", &grant.node_id, &props);
  VariantPtr owned(props);
  std::int32_t w = 0, h = 0;
  // The size is optional and signed. Checking for positive values before the cast keeps a width of
  // -1 from turning into 4294967295; otherwise the default size stays.
  if (g_variant_lookup(props, "size", "(ii)", &w, &h) && w > 0 && h > 0)
    grant.size = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  return grant;
}

}  // namespace

Result<PortalVersions> query_portal_versions() {
  auto bus = session_bus();
  if (!bus) return bus.failure();
  PortalVersions versions{.remote_desktop = interface_version(*bus, kRemoteDesktop),
                          .screen_cast = interface_version(*bus, kScreenCast),
                          .clipboard = interface_version(*bus, "org.freedesktop.portal.Clipboard")};
  g_object_unref(*bus);
  // One of the two interfaces is enough here, and a missing clipboard shows only as version 0.
  // Opening a session is stricter and insists on RemoteDesktop.
  if (versions.screen_cast == 0 && versions.remote_desktop == 0)
    return fail(ErrorKind::Unavailable, "no desktop portal with screen casting on the session bus");
  return versions;
}

class PortalSession::Impl {
 public:
  // Closes the session first, because that call still needs the bus. This also cleans up after an
  // open() that failed halfway. The descriptor is closed only if nobody has taken it.
  ~Impl() {
    close();
    if (pipewire_fd_ >= 0) ::close(pipewire_fd_);
    if (bus_) g_object_unref(bus_);
  }

  Result<void> open(std::stop_token stop) {
    auto bus = session_bus();
    if (!bus) return bus.failure();
    bus_ = *bus;
    if (interface_version(bus_, kRemoteDesktop) == 0)
      return fail(ErrorKind::Unavailable, "the desktop portal has no RemoteDesktop interface");

    auto created = with_one_retry([&]() -> Result<VariantPtr> {
      Request request(bus_, stop);
      auto options = options_with_token(request.token());
      g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(next_token().c_str()));
      return request.run(kRemoteDesktop, "CreateSession", g_variant_new("(a{sv})", &options));
    });
    if (!created) return created.failure();
    const char* handle = nullptr;
    // Accepts the handle as a string or as an object path. "&" borrows memory inside `created`, so
    // the handle is copied into session_ below.
    if (!g_variant_lookup(created->get(), "session_handle", "&s", &handle) &&
        !g_variant_lookup(created->get(), "session_handle", "&o", &handle))
      return fail("portal CreateSession: no session handle in the answer");
    session_ = handle;
    log::info(kTarget, "portal session created");

    {
      // The block ends this Request, and with it its subscription, before the next step begins.
      Request request(bus_, stop);
      auto options = options_with_token(request.token());
      g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kKeyboard | kPointer));
      auto selected =
          request.run(kRemoteDesktop, "SelectDevices", g_variant_new("(oa{sv})", session_.c_str(), &options));
      if (!selected) return selected.failure();
    }
    {
      Request request(bus_, stop);
      auto options = options_with_token(request.token());
      g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(kMonitor));
      g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
      g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(kCursorMetadata));
      // Goes to the ScreenCast interface but with the remote desktop session's handle, which ties
      // the screen and the input devices to a single session and a single dialog.
      auto selected = request.run(kScreenCast, "SelectSources", g_variant_new("(oa{sv})", session_.c_str(), &options));
      if (!selected) return selected.failure();
    }
    log::info(kTarget, "portal: waiting for the student's answer in the desktop's dialog");
    Request request(bus_, stop);
    auto options = options_with_token(request.token());
    // This wait has no time limit: it ends with the user's answer or with `stop`.
    auto started = request.run(kRemoteDesktop, "Start", g_variant_new("(osa{sv})", session_.c_str(), "", &options));
    if (!started) return started.failure();
    auto grant = grant_from(started->get());
    if (!grant) return fail("portal Start: the desktop shared no screen");
    grant_ = *grant;

    GUnixFDList* fds = nullptr;
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
        bus_, kPortal, kPortalPath, kScreenCast, "OpenPipeWireRemote",
        g_variant_new("(o@a{sv})", session_.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
        kCallTimeoutMs, nullptr, &fds, nullptr, &raw));
    ErrorPtr error(raw);
    if (!reply || !fds) return fail("portal OpenPipeWireRemote: " + error_text(raw));
    // An "h" value is an index into the descriptor list that came with the message, not a
    // descriptor itself.
    std::int32_t index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    // g_unix_fd_list_get returns a duplicate, so the descriptor belongs to this object and stays
    // open when the list is released.
    pipewire_fd_ = g_unix_fd_list_get(fds, index, nullptr);
    g_object_unref(fds);
    if (pipewire_fd_ < 0) return fail("portal OpenPipeWireRemote: no file descriptor in the answer");
    log::info(kTarget, "portal session started",
              {log::field("node", grant_.node_id), log::field("width", grant_.size.width),
               log::field("height", grant_.size.height), log::field("keyboard", grant_.keyboard),
               log::field("pointer", grant_.pointer)});
    return {};
  }

  // Sends one input event and waits for the reply with the mutex held, so events go out one at a
  // time and close() can't end the session in the middle of one.
  Result<void> notify(const char* method, GVariant* parameters) {
    std::lock_guard lock(mutex_);
    if (closed_ || session_.empty()) {
      // The parameters arrive floating and normally the call consumes them. As no call is made
      // here, they are sunk and released by hand, or they would leak.
      g_variant_unref(g_variant_ref_sink(parameters));
      return fail(ErrorKind::Unavailable, "the portal session has ended");
    }
    auto reply = call(bus_, kPortalPath, kRemoteDesktop, method, parameters, nullptr);
    if (!reply) return reply.failure();
    return {};
  }

  void close() {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Set before the call, so a failed Close isn't repeated and the destructor's second close()
    // does nothing.
    closed_ = true;
    if (!bus_ || session_.empty()) return;
    if (auto closed = call(bus_, session_.c_str(), "org.freedesktop.portal.Session", "Close", nullptr, nullptr); !closed)
      log::warn(kTarget, "portal session close failed", {log::field("error", closed.error())});
    else
      log::info(kTarget, "portal session closed");
  }

  GDBusConnection* bus_ = nullptr;
  std::string session_;
  PortalGrant grant_;
  int pipewire_fd_ = -1;
  // Guards closed_ and puts the calls made by notify() and close() in sequence. The bus, handle
  // and grant are set while opening, before a caller gets the session, and only read until
  // destruction.
  mutable std::mutex mutex_;
  bool closed_ = false;
};

Result<std::unique_ptr<PortalSession>> PortalSession::open(std::stop_token stop) {
  auto impl = std::make_unique<Impl>();
  // On failure `impl` is destroyed on return, which closes a session that was already created.
  if (auto opened = impl->open(std::move(stop)); !opened) return opened.failure();
  return std::unique_ptr<PortalSession>(new PortalSession(std::move(impl)));
}

PortalSession::PortalSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PortalSession::~PortalSession() = default;

// The reference is valid as long as this PortalSession lives.
const PortalGrant& PortalSession::grant() const { return impl_->grant_; }

// Hands the descriptor over to the caller, who must close it. Later calls return -1, and the
// destructor then leaves it alone.
int PortalSession::take_pipewire_fd() { return std::exchange(impl_->pipewire_fd_, -1); }

namespace {
// An empty array has no child to take its type from, so the element type is given. The result is
// floating, and the message built around it takes it over.
GVariant* no_options() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }
}  // namespace

// The position refers to the granted stream, so the node id goes along with it; relative motion
// needs none.
Result<void> PortalSession::move_pointer(double x, double y) {
  return impl_->notify("NotifyPointerMotionAbsolute",
                       g_variant_new("(o@a{sv}udd)", impl_->session_.c_str(), no_options(), impl_->grant_.node_id, x, y));
}

Result<void> PortalSession::move_pointer_by(double dx, double dy) {
  return impl_->notify("NotifyPointerMotion",
                       g_variant_new("(o@a{sv}dd)", impl_->session_.c_str(), no_options(), dx, dy));
}

Result<void> PortalSession::pointer_button(std::int32_t evdev_button, bool pressed) {
  return impl_->notify("NotifyPointerButton", g_variant_new("(o@a{sv}iu)", impl_->session_.c_str(), no_options(),
                                                            evdev_button, pressed ? 1u : 0u));
}

// The enum's numeric value goes to the portal as it is, so PortalAxis must keep the portal's axis
// numbers.
Result<void> PortalSession::scroll_discrete(PortalAxis axis, std::int32_t steps) {
  return impl_->notify("NotifyPointerAxisDiscrete",
                       g_variant_new("(o@a{sv}ui)", impl_->session_.c_str(), no_options(),
                                     static_cast<std::uint32_t>(axis), steps));
}

Result<void> PortalSession::key_code(std::int32_t evdev_key, bool pressed) {
  return impl_->notify("NotifyKeyboardKeycode", g_variant_new("(o@a{sv}iu)", impl_->session_.c_str(), no_options(),
                                                              evdev_key, pressed ? 1u : 0u));
}

// The portal takes the keysym as a signed integer. The cast leaves ordinary values unchanged:
// 0xff0d is sent as 65293.
Result<void> PortalSession::key_sym(std::uint32_t keysym, bool pressed) {
  return impl_->notify("NotifyKeyboardKeysym",
                       g_variant_new("(o@a{sv}iu)", impl_->session_.c_str(), no_options(),
                                     static_cast<std::int32_t>(keysym), pressed ? 1u : 0u));
}

void PortalSession::close() { impl_->close(); }

bool PortalSession::closed() const {
  // Waits for an input call or a close() in progress, so once this returns true the attempt to
  // close the session is over.
  std::lock_guard lock(impl_->mutex_);
  return impl_->closed_;
}

}  // namespace zelbra::platform::wayland
