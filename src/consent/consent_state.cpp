/*
 * Turns consent states, requests and outcomes into log text, event JSON and back-end paths, reads
 * the back end's grant answer, and does the clock arithmetic for request deadlines. Each function
 * works from its arguments alone and keeps nothing between calls, so no lock or call order is
 * needed here. A deadline computed by deadline_ms is later turned back into remaining time by
 * seconds_left, both on the same millisecond clock. The control session id read from a grant
 * answer is the one that is_active compares and revoke_path addresses.
 */
#include "consent/consent_state.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <limits>

#include "net/http_client.hpp"
#include "net/url.hpp"
#include "util/json_fields.hpp"
#include "util/strict_json.hpp"

namespace zelbra::consent {
namespace {

namespace bj = boost::json;

// Double quotes with the usual escapes; control characters as \u{..} so a log line
// stays one line whatever an id holds.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // A string_view may hold embedded zero bytes, so the loop can meet one before the end of the
      // text.
      case '\0': out += "\\0"; break;
      default:
        // The cast matters where char is signed: bytes of 0x80 and above would compare as negative
        // and be escaped, whereas UTF-8 names now pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string render(const ConsentState& state) {
  if (std::holds_alternative<Idle>(state)) return "Idle";
  if (const auto* r = std::get_if<Requested>(&state)) {
    return fmt::format(
        "Requested {{ request_id: {}, controller_user_id: {}, controller_name: {}, session_id: {}, "
        "expires_at_ms: {} }}",
        debug_quoted(r->request_id), debug_quoted(r->controller_user_id), debug_quoted(r->controller_name), debug_quoted(r->session_id),
        r->expires_at_ms);
  }
  // Only Active is left at this point; a further alternative in the variant would make this
  // std::get throw unless it is handled above.
  const auto& a = std::get<Active>(state);
  return fmt::format("Active {{ control_session_id: {}, request_id: {}, controller_user_id: {}, session_id: {} }}",
                     debug_quoted(a.control_session_id), debug_quoted(a.request_id), debug_quoted(a.controller_user_id),
                     debug_quoted(a.session_id));
}

// An Active state also carries a request id but gives false here, so a request stops matching once
// it has been granted.
bool is_requested(const ConsentState& state, std::string_view request_id) {
  const auto* r = std::get_if<Requested>(&state);
  return r != nullptr && r->request_id == request_id;
}

bool is_active(const ConsentState& state, std::string_view control_session_id) {
  const auto* a = std::get_if<Active>(&state);
  return a != nullptr && a->control_session_id == control_session_id;
}

bj::value request_payload(const ControlRequest& e) {
  bj::object payload{{"requestId", e.request_id},
                     {"controllerUserId", e.controller_user_id},
                     {"controllerName", e.controller_name},
                     {"sessionId", e.session_id},
                     {"timeoutSec", e.timeout_sec}};
  // An empty string means unknown: the key is left out rather than sent with an empty value.
  if (!e.lesson_name.empty()) payload["lessonName"] = e.lesson_name;
  if (!e.desktop_note.empty()) payload["desktopNote"] = e.desktop_note;
  return payload;
}

// Failures come back as a Result with the parser's or field's message.
Result<GrantResponse> parse_grant_response(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return fail(parsed.error());
  const auto* object = parsed->if_object();
  if (object == nullptr) return fail("invalid type: expected a GrantResponse object");
  GrantResponse response;
  const auto* id = object->if_contains("controlSessionId");
  if (id == nullptr) return fail(json::missing_field("controlSessionId"));
  auto text = json::string_value(*id, "controlSessionId");
  if (!text) return fail(text.error());
  response.control_session_id = std::move(text).value();
  // A null counts as absent, but a present value that string_value rejects fails the whole answer,
  // even with a good control session id.
  if (const auto* started = object->if_contains("startedAt"); started && !started->is_null()) {
    auto when = json::string_value(*started, "startedAt");
    if (!when) return fail(when.error());
    response.started_at = std::move(when).value();
  }
  return response;
}

std::string ConsentError::text() const {
  switch (kind) {
    case Kind::UnexpectedState: return "unexpected state: " + detail;
    case Kind::NotFound: return "request not found or already resolved: " + detail;
    case Kind::BackendPost: return "backend POST failed: " + detail;
  }
  // Reached only for a value outside the enum; the switch has no default, so compilers can warn
  // about an unhandled Kind.
  return detail;
}

bj::value granted_payload(std::string_view control_session_id, std::string_view controller_name,
                          std::string_view session_id) {
  return bj::object{
      {"controlSessionId", control_session_id}, {"controllerName", controller_name}, {"sessionId", session_id}};
}

bj::value denied_payload(std::string_view request_id, bool timed_out) {
  return bj::object{{"requestId", request_id}, {"reason", timed_out ? "timeout" : "controllee_denied"}};
}

bj::value revoked_payload(std::string_view reason) { return bj::object{{"reason", reason}}; }

std::uint64_t deadline_ms(std::uint64_t now_ms, std::uint32_t timeout_sec) {
  // Widened before multiplying, since 32-bit arithmetic would wrap from 4,294,968 seconds upwards.
  const std::uint64_t span = std::uint64_t{timeout_sec} * 1000;
  // Compares by subtraction because now_ms + span could itself wrap and give a deadline in the
  // past. Normally 1000 ms with a 30 s timeout gives 31000.
  if (now_ms > std::numeric_limits<std::uint64_t>::max() - span) return std::numeric_limits<std::uint64_t>::max();
  return now_ms + span;
}

std::uint32_t seconds_left(std::uint64_t expires_at_ms, std::uint64_t now_ms) {
  // Must come before the unsigned subtraction, which would wrap to a huge value for a passed
  // deadline.
  if (expires_at_ms <= now_ms) return 0;
  // With a deadline of 31000 at time 1500, 29500 ms remain and the result is 29; the last 999 ms
  // already give 0. A saturated deadline can exceed 32 bits, hence the clamp below.
  const std::uint64_t seconds = (expires_at_ms - now_ms) / 1000;
  return seconds > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(seconds);
}

std::uint64_t wall_clock_ms(std::chrono::system_clock::time_point at) {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  // Casting a negative count directly would produce an enormous time.
  return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

std::string render_status(unsigned status) {
  std::string known = net::status_text(status);
  // A text equal to the bare number is taken to mean that no reason phrase is known.
  if (known == std::to_string(status)) return known + " <unknown status code>";
  return known;
}

std::string grant_path(std::string_view session_id, std::string_view request_id) {
  using net::encode_path_segment;
  return fmt::format("/api/live-sessions/{}/control-requests/{}/grant", encode_path_segment(session_id),
                     encode_path_segment(request_id));
}

std::string deny_path(std::string_view session_id, std::string_view request_id) {
  using net::encode_path_segment;
  return fmt::format("/api/live-sessions/{}/control-requests/{}/deny", encode_path_segment(session_id),
                     encode_path_segment(request_id));
}

// Takes the control session id from the grant answer, where the grant and deny paths take the
// request id.
std::string revoke_path(std::string_view session_id, std::string_view control_session_id) {
  using net::encode_path_segment;
  return fmt::format("/api/live-sessions/{}/control-sessions/{}/revoke", encode_path_segment(session_id),
                     encode_path_segment(control_session_id));
}

}  // namespace zelbra::consent
