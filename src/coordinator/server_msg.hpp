// The push channel's messages: the strict reader of what the back end sends, their
// JSON forms for the pages, the session cache, and the handling of one text message.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "events/event_bus.hpp"
#include "util/result.hpp"

namespace zelbra::coordinator {

// One live session as announced by "session_active" (all seven fields).
struct SessionRecord {
  std::string session_id;
  std::string lesson_name;
  std::string room_name;
  std::string livekit_url;
  std::string livekit_token;
  std::int64_t livekit_exp = 0;
  std::string participant_identity;
};

struct SessionEnded {
  std::string session_id;
};

// The controller (the teacher) asks for control. The consent manager keeps it as it
// came, with the timeout in whole seconds.
struct ControlRequest {
  std::string request_id;
  std::string controller_user_id;
  std::string controller_name;
  std::string session_id;
  std::uint32_t timeout_sec = 0;
  // Not in the push message: the consent manager names the lesson from the session
  // cache, so the student sees which lesson the request is for. Empty: unknown.
  std::string lesson_name;
  // Not in the push message either: what the consent window must tell the student about
  // this desktop before they answer (that sharing cannot work here, say). Empty: nothing.
  std::string desktop_note;
  friend bool operator==(const ControlRequest&, const ControlRequest&) = default;
};

struct ControlRevoke {
  std::string session_id;
  std::string reason;
};

struct Ping {};

using ServerMsg = std::variant<SessionRecord, SessionEnded, ControlRequest, ControlRevoke, Ping>;

// One JSON object tagged by "type"; every listed field required, other keys ignored,
// a repeated key or trailing characters refused. The error is the parser's cause.
Result<ServerMsg> parse_server_msg(std::string_view text);

// A session record from an object with the seven keys (others ignored) or from an
// array of the seven values in key order.
Result<SessionRecord> session_from_json(const boost::json::value& value);

// The only message the desktop sends on the channel.
inline constexpr std::string_view kPong = R"({"type":"pong"})";

// The JSON the pages see, keys in the order they expect.
boost::json::value to_json(const SessionRecord& session);
boost::json::value to_json(const SessionEnded& ended);
boost::json::value to_json(const ControlRequest& request);
boost::json::value to_json(const ControlRevoke& revoke);

// Session id → latest announcement. Held only for one insert, removal or lookup.
class SessionCache {
 public:
  void put(SessionRecord session);
  void remove(const std::string& session_id);
  std::optional<SessionRecord> find(const std::string& session_id) const;
  std::vector<SessionRecord> all() const;  // in the map's order (by session id)

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SessionRecord> sessions_;
};

// "bad ServerMsg: {}" quotes the received text cut to 200 bytes. Room tokens in it are
// cut to their first 8 characters first: a malformed announcement must not put a
// usable token into the log.
std::string quote_bad_message(std::string_view text);

struct MessageSinks {
  EventBus* events = nullptr;
  std::function<Result<void>(std::string_view text)> send_text;
};

// Handles one text frame: updates the cache, announces the message on the bus or
// answers a ping. Errors are for the connection loop to log; none of them closes the
// channel.
Result<void> handle_text_message(std::string_view text, SessionCache& cache, const MessageSinks& sinks);

}  // namespace zelbra::coordinator
