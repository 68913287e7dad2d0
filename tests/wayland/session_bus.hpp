// A private connection to the test session's bus (DBUS_SESSION_BUS_ADDRESS), for test
// helpers that must not share GIO's process-wide one with the code under test.
#pragma once

#include <gio/gio.h>

#include "util/result.hpp"

namespace zelbra::testing::wayland {

// The caller owns the connection (g_object_unref). `ErrorKind::Unavailable` without a bus.
Result<GDBusConnection*> connect_session_bus();

}  // namespace zelbra::testing::wayland
