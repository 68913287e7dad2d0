/*
 * Obtains a screen cast of the primary monitor from mutter over D-Bus, moves the pointer within
 * it, and opens a connection to the PipeWire socket. Setup is a chain in which each step needs the
 * path or id from an earlier one: a remote-desktop session, a cast session tied to it by id, a
 * stream in that cast, then the start and the signal that names the PipeWire node. The resulting
 * object owns the bus connection, and later pointer moves and the stop go to the remote-desktop
 * session over it.
 */
#include "wayland/mutter_screencast.hpp"

#include "wayland/session_bus.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace zelbra::testing::wayland {

namespace {

constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kCastStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr int kCallTimeoutMs = 10'000;
constexpr guint kNodeTimeoutMs = 10'000;
// Mutter's values for "cursor-mode": the pointer as PipeWire metadata, not in the picture.
constexpr guint32 kCursorModeMetadata = 2;

// The reply of a method call, or the D-Bus error's text.
Result<GVariant*> call(GDBusConnection* bus, const char* service, const std::string& path, const char* interface,
                       const char* method, GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  // A floating args is consumed by the call, so callers do not free it. The reply belongs to the
  // caller, who must unref it or pass it to one of the take_ helpers. A null reply_type accepts a
  // reply of any type.
  GVariant* reply = g_dbus_connection_call_sync(bus, service, path.c_str(), interface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    // The text is copied into the string here because g_error_free takes the message with it.
    std::string text = fmt::format("{}.{} failed: {}", interface, method, error->message);
    g_error_free(error);
    return fail(std::move(text));
  }
  return reply;
}

// Consumes the reply. "&o" yields a pointer into it, so the path is copied before the unref; the
// reply must be of type (o), which the callers ensure through reply_type.
std::string take_object_path(GVariant* reply) {
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string copy = path;
  g_variant_unref(reply);
  return copy;
}

GVariant* record_monitor_properties() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "cursor-mode", g_variant_new_uint32(kCursorModeMetadata));
  // g_variant_new ends and clears the builder itself. The result is floating, and the D-Bus call
  // it is passed to takes it over.
  return g_variant_new("(sa{sv})", "", &builder);  // "": the primary monitor
}

std::string take_string(GVariant* reply) {
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // A value that is not a string gives empty text, which session_id reports as a missing id. The
  // copy is made before both references go.
  std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

// What ties a screen cast to the remote-desktop session.
Result<std::string> session_id(GDBusConnection* bus, const std::string& desktop_path) {
  // CreateSession returned only an object path, so the id is read separately as a property of that
  // object.
  auto reply = call(bus, kRemoteDesktop, desktop_path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kDesktopSession, "SessionId"), "(v)");
  if (!reply) return reply.failure();
  std::string id = take_string(*reply);
  if (id.empty()) return fail("mutter's remote-desktop session has no id");
  return id;
}

GVariant* cast_session_properties(const std::string& desktop_id) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "remote-desktop-session-id", g_variant_new_string(desktop_id.c_str()));
  return g_variant_new("(a{sv})", &builder);
}

// Mutter announces the node only after `Start`, as a signal on the stream object.
class NodeAnnouncement {
 public:
  // Has to be constructed before Start is called, or the signal could pass with nobody subscribed.
  // A signal that arrives before wait() is not lost: it stays queued on context_ until that is
  // iterated.
  NodeAnnouncement(GDBusConnection* bus, const std::string& stream_path)
      : bus_(bus), context_(g_main_context_new()) {
    // Signals are delivered to the context that is thread-default at subscription.
    g_main_context_push_thread_default(context_);
    // The callback gets this object's address, so the object must stay where it is while
    // subscribed; that is why copying is deleted.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, kCastStream, "PipeWireStreamAdded", stream_path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer self) {
          guint32 node = 0;
          g_variant_get(parameters, "(u)", &node);
          // Runs only while wait() iterates context_, on the thread that called it, so node_ needs
          // no lock.
          static_cast<NodeAnnouncement*>(self)->node_ = node;
        },
        this, nullptr);
    // Only the subscription needed the private context; the thread gets its former one back for
    // what follows.
    g_main_context_pop_thread_default(context_);
  }
  ~NodeAnnouncement() {
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_main_context_unref(context_);
  }
  NodeAnnouncement(const NodeAnnouncement&) = delete;
  NodeAnnouncement& operator=(const NodeAnnouncement&) = delete;

  // Runs the private context until the signal has set node_ or the time is up, in which case the
  // result is empty. The iteration blocks while nothing happens, so without the timeout source a
  // signal that never came would hang the test.
  std::optional<std::uint32_t> wait() {
    bool timed_out = false;
    GSource* timeout = g_timeout_source_new(kNodeTimeoutMs);
    g_source_set_callback(
        timeout,
        [](gpointer flag) {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timeout, context_);
    while (!node_ && !timed_out) g_main_context_iteration(context_, TRUE);
    // When the node came first, the source is still attached and holds the address of timed_out,
    // which dies on return. Once the source has fired, destroying it again changes nothing.
    g_source_destroy(timeout);
    g_source_unref(timeout);
    return node_;
  }

 private:
  GDBusConnection* bus_;
  GMainContext* context_;
  guint subscription_ = 0;
  std::optional<std::uint32_t> node_;
};

// The "size" entry of the stream's Parameters property.
std::optional<media::FrameSize> stream_size(GDBusConnection* bus, const std::string& stream_path) {
  // A refused call, a missing entry and a useless size all end as an empty result; the D-Bus error
  // text is not passed on.
  auto reply = call(bus, kScreenCast, stream_path, "org.freedesktop.DBus.Properties", "Get",
                    g_variant_new("(ss)", kCastStream, "Parameters"), "(v)");
  if (!reply) return std::nullopt;
  GVariant* parameters = nullptr;
  g_variant_get(*reply, "(v)", &parameters);
  gint32 width = 0, height = 0;
  // The lookup also fails when the entry is not a pair of int32, and leaves both values at 0.
  const bool found = g_variant_lookup(parameters, "size", "(ii)", &width, &height);
  g_variant_unref(parameters);
  g_variant_unref(*reply);
  // Checked before the casts below, which would turn a width of -1 into 4294967295.
  if (!found || width <= 0 || height <= 0) return std::nullopt;
  return media::FrameSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace

Result<std::unique_ptr<MutterScreenCast>> MutterScreenCast::start() {
  auto connected = connect_session_bus();
  if (!connected) return connected.failure();
  GDBusConnection* bus = *connected;
  auto desktop = call(bus, kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop", kRemoteDesktop, "CreateSession",
                      nullptr, "(o)");
  if (!desktop) {
    g_object_unref(bus);
    return desktop.failure();
  }
  // From here on the cast owns the connection, so each early return below stops the session and
  // closes the bus through its destructor. Before this point the reference has to be dropped by
  // hand.
  std::unique_ptr<MutterScreenCast> cast(new MutterScreenCast(bus, take_object_path(*desktop)));
  auto desktop_id = session_id(bus, cast->remote_desktop_path_);
  if (!desktop_id) return desktop_id.failure();

  auto session = call(bus, kScreenCast, "/org/gnome/Mutter/ScreenCast", kScreenCast, "CreateSession",
                      cast_session_properties(*desktop_id), "(o)");
  if (!session) return session.failure();
  const std::string session_path = take_object_path(*session);
  auto stream =
      call(bus, kScreenCast, session_path, kCastSession, "RecordMonitor", record_monitor_properties(), "(o)");
  if (!stream) return stream.failure();
  const std::string stream_path = take_object_path(*stream);
  // Kept for move_pointer, which has to name the stream its coordinates refer to.
  cast->stream_path_ = stream_path;

  // Starting the remote-desktop session starts its cast too.
  NodeAnnouncement announcement(bus, stream_path);
  // The subscription above already stands, so it does not matter whether the node is announced
  // before or after this call's reply.
  auto started = call(bus, kRemoteDesktop, cast->remote_desktop_path_, kDesktopSession, "Start", nullptr, nullptr);
  if (!started) return started.failure();
  g_variant_unref(*started);
  const auto node = announcement.wait();
  if (!node) return fail("mutter did not announce the screen cast's PipeWire node");
  cast->node_id_ = *node;

  const auto size = stream_size(bus, stream_path);
  if (!size) return fail("mutter's screen cast stream has no size");
  cast->size_ = *size;
  return cast;
}

MutterScreenCast::~MutterScreenCast() {
  (void)stop();
  // The stop above comes first because its call travels over this connection. Its result is
  // dropped, as a destructor has no way to report it.
  g_dbus_connection_close_sync(bus_, nullptr, nullptr);
  g_object_unref(bus_);
}

// Sent to the remote-desktop session, not the cast session; the stream path makes x and y
// positions relative to that stream.
Result<void> MutterScreenCast::move_pointer(double x, double y) {
  auto moved = call(bus_, kRemoteDesktop, remote_desktop_path_, kDesktopSession, "NotifyPointerMotionAbsolute",
                    g_variant_new("(sdd)", stream_path_.c_str(), x, y), nullptr);
  if (!moved) return moved.failure();
  g_variant_unref(*moved);
  return {};
}

Result<void> MutterScreenCast::stop() {
  if (stopped_) return {};
  // Set before the call, so a Stop that failed is not repeated: a second call, such as the
  // destructor's, returns success without reaching mutter.
  stopped_ = true;
  auto stopped = call(bus_, kRemoteDesktop, remote_desktop_path_, kDesktopSession, "Stop", nullptr, nullptr);
  if (!stopped) return stopped.failure();
  g_variant_unref(*stopped);
  return {};
}

// Connects to the socket named pipewire-0 in the user's runtime directory. On success the caller
// owns the descriptor and has to close it or hand it on.
Result<int> connect_pipewire() {
  const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime_dir) return fail("XDG_RUNTIME_DIR is not set");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = std::string(runtime_dir) + "/pipewire-0";
  // Equality is refused too, because the terminating zero needs a byte: with the 108 bytes Linux
  // gives sun_path, the longest path that fits has 107.
  if (path.size() >= sizeof address.sun_path) return fail("the PipeWire socket's path is too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // SOCK_CLOEXEC keeps the descriptor out of programs the test process executes.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fmt::format("socket: {}", std::strerror(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved first, since close may overwrite errno before the message is built.
    const int error = errno;
    ::close(fd);
    return fail(fmt::format("cannot connect to {}: {}", path, std::strerror(error)));
  }
  return fd;
}

}  // namespace zelbra::testing::wayland
