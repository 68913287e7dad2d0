/*
 * Opens a bus connection from the address in the environment and turns GLib's error into a
 * Failure.
 */
#include "wayland/session_bus.hpp"

#include <cstdlib>
#include <string>

namespace zelbra::testing::wayland {

Result<GDBusConnection*> connect_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return fail(ErrorKind::Unavailable, "DBUS_SESSION_BUS_ADDRESS is not set");
  GError* error = nullptr;
  // Without the message bus flag GLib would treat the other end as a plain peer and skip the Hello
  // call that gives the connection its unique name.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    // The message is copied into the failure before the GError that owns it is freed.
    Failure failure = fail(ErrorKind::Unavailable, std::string("cannot connect to the session bus: ") +
                                                       (error && error->message ? error->message : "unknown error"));
    if (error) g_error_free(error);
    return failure;
  }
  return bus;
}

}  // namespace zelbra::testing::wayland
