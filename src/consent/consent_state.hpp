// The consent records and rules that need no I/O: the state and its rendering, the
// control request as the back end sends it and as the pages receive it, the grant
// answer, the error texts, the event payloads and the shapes of the back-end calls.
#pragma once

#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "coordinator/server_msg.hpp"
#include "util/result.hpp"

namespace zelbra::consent {

struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};

struct Requested {
  std::string request_id;
  std::string controller_user_id;
  std::string controller_name;
  std::string session_id;
  std::uint64_t expires_at_ms = 0;  // wall clock, milliseconds since the Unix epoch
  friend bool operator==(const Requested&, const Requested&) = default;
};

struct Active {
  std::string control_session_id;
  std::string request_id;
  std::string controller_user_id;
  std::string session_id;
  friend bool operator==(const Active&, const Active&) = default;
};

using ConsentState = std::variant<Idle, Requested, Active>;

// `Idle`, or the variant name and its fields in declaration order:
// Requested { request_id: "r1", controller_user_id: "u", ..., expires_at_ms: 123 }
std::string render(const ConsentState& state);

// True when the state is Requested for exactly this request id.
bool is_requested(const ConsentState& state, std::string_view request_id);
// True when the state is Active for exactly this control session: a consent is known
// by its control session, so a later one never passes for an earlier one.
bool is_active(const ConsentState& state, std::string_view control_session_id);

// The request as the back end sent it; the pages get it with the whole seconds left.
using coordinator::ControlRequest;

// Keys in the order "requestId", "controllerUserId", "controllerName", "sessionId",
// "timeoutSec", then "lessonName" when the lesson is known and "desktopNote" when there
// is one; the timeout is always a number.
boost::json::value request_payload(const ControlRequest& request);

struct GrantResponse {
  std::string control_session_id;
  std::optional<std::string> started_at;  // read, not used
};

// The back end's answer to a grant: "controlSessionId" required, "startedAt" optional,
// other keys ignored, repeated keys refused.
Result<GrantResponse> parse_grant_response(std::string_view body);

struct ConsentError {
  enum class Kind { UnexpectedState, NotFound, BackendPost };
  Kind kind;
  std::string detail;

  // What the commands return: "unexpected state: {}", "request not found or already
  // resolved: {}", "backend POST failed: {}".
  std::string text() const;
  friend bool operator==(const ConsentError&, const ConsentError&) = default;
};

// Event payloads, keys in the order the pages expect.
boost::json::value granted_payload(std::string_view control_session_id, std::string_view controller_name,
                                   std::string_view session_id);
boost::json::value denied_payload(std::string_view request_id, bool timed_out);
boost::json::value revoked_payload(std::string_view reason);

// The effective timeout's deadline: now + timeout seconds, saturating.
std::uint64_t deadline_ms(std::uint64_t now_ms, std::uint32_t timeout_sec);
// Whole seconds left until the deadline, fractions dropped, 0 once it has passed.
std::uint32_t seconds_left(std::uint64_t expires_at_ms, std::uint64_t now_ms);
// Milliseconds since the Unix epoch; 0 when the clock is before the epoch.
std::uint64_t wall_clock_ms(std::chrono::system_clock::time_point at);

// "403 Forbidden"; a code without a standard reason phrase: "599 <unknown status code>".
std::string render_status(unsigned status);

// The ids come from outside, so each is percent-encoded as one path segment: an id
// can never reach another endpoint.
std::string grant_path(std::string_view session_id, std::string_view request_id);
std::string deny_path(std::string_view session_id, std::string_view request_id);
std::string revoke_path(std::string_view session_id, std::string_view control_session_id);

}  // namespace zelbra::consent
