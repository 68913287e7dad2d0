// What the push channel and the session snapshot announce to the rest of the
// application. SessionEnded, ControlRequest and ControlRevoke (server_msg.hpp) are
// announced as they were received.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "coordinator/server_msg.hpp"

namespace zelbra::coordinator {

// The WebSocket handshake succeeded.
struct Connected {};

// The channel closed with this code, or an attempt failed with this error text.
struct Disconnected {
  std::variant<std::uint16_t, std::string> cause;
};

// The back end announced an active session (now in the session cache).
struct SessionActive {
  SessionRecord session;
};

// Be in this session's room: auto-join after an announcement, or the snapshot's check.
struct JoinSessionRequested {
  SessionRecord session;
};

// Leave this session's room, if it is the one joined.
struct LeaveSessionRequested {
  std::string session_id;
};

}  // namespace zelbra::coordinator
