/*
 * Turns a text frame into a typed message and acts on it. The frame is parsed strictly, its "type"
 * picks the fields to read, and the result is a variant that handle_text_message visits: sessions
 * change the cache and are announced, control messages are only announced, and a ping is answered.
 * A frame that fails to parse touches neither the cache nor the bus; it comes back as an error
 * quoting the frame with its room tokens shortened. The cache guards its map with a mutex and
 * hands out copies.
 */
#include "coordinator/server_msg.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "coordinator/events.hpp"
#include "util/json_fields.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace zelbra::coordinator {
namespace {

using boost::json::object;

Result<std::string> string_field(const object& o, std::string_view name) { return json::required_string(o, name); }

// Boost.JSON's parser stores an integer as uint64 only when it does not fit int64, so
// 9223372036854775808 is reported as out of range, while 3.0 is a double and gets the type error.
Result<std::int64_t> int64_field(const object& o, std::string_view name) {
  const auto* value = o.if_contains(name);
  if (!value) return fail(json::missing_field(name));
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) return fail(fmt::format("invalid value for `{}`: out of range for i64", name));
  return fail(json::type_error(name, "an integer"));
}

Result<std::uint32_t> uint32_field(const object& o, std::string_view name) {
  const auto* value = o.if_contains(name);
  if (!value) return fail(json::missing_field(name));
  return json::u32_value(*value, name, "an integer");
}

// Reads the fields in order and stops at the first bad one.
#define ZELBRA_FIELD(target, reader, name)      \
  do {                                          \
    auto field_ = reader(o, name);              \
    if (!field_) return fail(field_.error());   \
    target = std::move(field_).value();         \
  } while (false)

// The order of the reads decides which error is reported: if both sessionId and roomName are
// missing, the error names sessionId.
Result<SessionRecord> session_from_object(const object& o) {
  SessionRecord s;
  ZELBRA_FIELD(s.session_id, string_field, "sessionId");
  ZELBRA_FIELD(s.lesson_name, string_field, "lessonName");
  ZELBRA_FIELD(s.room_name, string_field, "roomName");
  ZELBRA_FIELD(s.livekit_url, string_field, "livekitUrl");
  ZELBRA_FIELD(s.livekit_token, string_field, "livekitToken");
  ZELBRA_FIELD(s.livekit_exp, int64_field, "livekitExp");
  ZELBRA_FIELD(s.participant_identity, string_field, "participantIdentity");
  return s;
}

// The same seven values as an array, in the record's key order.
Result<SessionRecord> session_from_array(const boost::json::array& a) {
  if (a.size() != 7) return fail(fmt::format("invalid length {}, expected 7 elements", a.size()));
  object o;
  static constexpr std::string_view kKeys[] = {"sessionId",    "lessonName", "roomName",           "livekitUrl",
                                               "livekitToken", "livekitExp", "participantIdentity"};
  // Rebuilding the object lets both forms share one reader and its errors: a string at index 5 is
  // reported as a bad livekitExp.
  for (std::size_t i = 0; i < 7; ++i) o[kKeys[i]] = a[i];
  return session_from_object(o);
}

// The tag is read before any other field, so an unknown type is reported as such even when its
// other fields are malformed.
Result<ServerMsg> from_object(const object& o) {
  auto type = string_field(o, "type");
  if (!type) return fail(type.error());
  const std::string& tag = *type;
  if (tag == "session_active") {
    auto session = session_from_object(o);
    if (!session) return fail(session.error());
    return ServerMsg(std::move(*session));
  }
  if (tag == "session_ended") {
    SessionEnded e;
    ZELBRA_FIELD(e.session_id, string_field, "sessionId");
    return ServerMsg(std::move(e));
  }
  if (tag == "control_request") {
    ControlRequest r;
    ZELBRA_FIELD(r.session_id, string_field, "sessionId");
    ZELBRA_FIELD(r.controller_user_id, string_field, "controllerUserId");
    ZELBRA_FIELD(r.controller_name, string_field, "controllerName");
    ZELBRA_FIELD(r.request_id, string_field, "requestId");
    ZELBRA_FIELD(r.timeout_sec, uint32_field, "timeoutSec");
    return ServerMsg(std::move(r));
  }
  if (tag == "control_revoke") {
    ControlRevoke r;
    ZELBRA_FIELD(r.session_id, string_field, "sessionId");
    ZELBRA_FIELD(r.reason, string_field, "reason");
    return ServerMsg(std::move(r));
  }
  if (tag == "ping") return ServerMsg(Ping{});
  // The tag comes from the sender and may be long, so the error text carries a shortened copy.
  return fail(fmt::format(
      "unknown variant `{}`, expected one of `session_active`, `session_ended`, `control_request`, "
      "`control_revoke`, `ping`",
      text::cut(tag, 64)));
}

#undef ZELBRA_FIELD

}  // namespace

Result<SessionRecord> session_from_json(const boost::json::value& value) {
  if (value.is_object()) return session_from_object(value.get_object());
  if (value.is_array()) return session_from_array(value.get_array());
  return fail("invalid type: expected a session object or array");
}

// The top level must be an object here; the array form is accepted only by session_from_json.
Result<ServerMsg> parse_server_msg(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("expected an object");
  return from_object(parsed->get_object());
}

// Boost.JSON objects keep insertion order, so the order of this list is the order written out. The
// room token goes in at full length.
boost::json::value to_json(const SessionRecord& s) {
  return object{{"sessionId", s.session_id},       {"lessonName", s.lesson_name},
                {"roomName", s.room_name},         {"livekitUrl", s.livekit_url},
                {"livekitToken", s.livekit_token}, {"livekitExp", s.livekit_exp},
                {"participantIdentity", s.participant_identity}};
}

boost::json::value to_json(const SessionEnded& e) { return object{{"sessionId", e.session_id}}; }

// lesson_name and desktop_note are left out, so a caller that needs them in the JSON has to add
// them itself.
boost::json::value to_json(const ControlRequest& r) {
  return object{{"sessionId", r.session_id},
                {"controllerUserId", r.controller_user_id},
                {"controllerName", r.controller_name},
                {"requestId", r.request_id},
                {"timeoutSec", r.timeout_sec}};
}

boost::json::value to_json(const ControlRevoke& r) {
  return object{{"sessionId", r.session_id}, {"reason", r.reason}};
}

void SessionCache::put(SessionRecord session) {
  std::lock_guard lock(mutex_);
  // The key is copied first because the record that holds it is moved in the same call. A second
  // announcement with the same id replaces the first.
  const std::string id = session.session_id;
  sessions_.insert_or_assign(id, std::move(session));
}

// An id that is not in the map is ignored.
void SessionCache::remove(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(session_id);
}

std::optional<SessionRecord> SessionCache::find(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  // This is a copy made under the lock, so a later put or remove cannot change what the caller
  // holds.
  return it->second;
}

std::vector<SessionRecord> SessionCache::all() const {
  std::lock_guard lock(mutex_);
  std::vector<SessionRecord> out;
  out.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) out.push_back(session);
  return out;
}

namespace {

constexpr std::size_t kQuotedMessageBytes = 200;

// Every "livekitToken" string value cut to its first characters, in one pass over
// the text. A value may run to the end of the text (the quote was cut inside it). In a
// broken message stray bytes may stand between the key and its value: the next string
// is still the token's, unless the member ends first (',', '}' or ']').
std::string redact_room_tokens(std::string_view text) {
  constexpr std::string_view kKey = "\"livekitToken\"";
  // Every occurrence of the key counts, also one inside what an earlier occurrence took
  // for its value: a damaged message may repeat the key, and the last may be the real one.
  std::vector<std::pair<std::size_t, std::size_t>> values;  // [begin, end), in order
  for (auto at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    // Skips the colon, blanks and stray bytes. In "livekitToken":123, the comma is found before
    // any quote, so that occurrence has no string to shorten.
    const std::size_t value = text.find_first_of("\",}]", at + kKey.size());
    if (value == std::string_view::npos || text[value] != '"') continue;  // no string value here
    // The scan starts after the opening quote and steps over escaped pairs, so \" does not end the
    // value. For "livekitToken":"abcdefghijkl" at offset 0 the opening quote is at 15 and the span
    // is [16, 28).
    std::size_t end = value + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    // A backslash as the last byte makes the scan step one past the end.
    end = std::min(end, text.size());
    // The copy loop below needs spans in ascending order without overlap: begin - from is unsigned
    // and would wrap if a span began before the previous one ended.
    if (!values.empty() && value + 1 <= values.back().second) {
      values.back().second = std::max(values.back().second, end);
    } else {
      values.emplace_back(value + 1, end);
    }
  }
  std::string safe;
  std::size_t from = 0;
  // Text between the spans, including the quotes around each value, is copied unchanged.
  for (const auto& [begin, end] : values) {
    safe.append(text.substr(from, begin - from));
    safe.append(text::redact(text.substr(begin, end - begin)));
    from = end;
  }
  safe.append(text.substr(from));
  return safe;
}

}  // namespace

std::string quote_bad_message(std::string_view text) {
  // Cut first: a frame of any size costs no more than the part that is quoted.
  std::string head = text::cut(text, kQuotedMessageBytes);
  const bool was_cut = text.size() > kQuotedMessageBytes;
  // Takes off the ellipsis that text::cut put at the end, three bytes in UTF-8. Otherwise a token
  // running up to the cut would have the mark counted as part of its value. A text of exactly 200
  // bytes is not cut and has no mark to remove.
  if (was_cut) head.resize(head.size() - std::string_view("…").size());
  std::string safe = redact_room_tokens(head);
  if (was_cut) safe.append("…");
  return safe;
}

// sinks.send_text must be set before a ping can arrive, because it is called without a check;
// sinks.events may be null, and then announcements are dropped while the cache is still updated.
Result<void> handle_text_message(std::string_view text, SessionCache& cache, const MessageSinks& sinks) {
  auto parsed = parse_server_msg(text);
  if (!parsed) return fail(fmt::format("bad ServerMsg: {}: {}", quote_bad_message(text), parsed.error()));

  auto announce = [&](const auto& event) {
    if (sinks.events) sinks.events->emit(event);
  };
  return std::visit(
      [&](auto& message) -> Result<void> {
        using T = std::decay_t<decltype(message)>;
        if constexpr (std::is_same_v<T, SessionRecord>) {
          // The cache takes a copy before the record is moved into the event, and it is updated
          // first, so a listener that looks the session up on SessionActive finds it.
          cache.put(message);
          announce(SessionActive{std::move(message)});
        } else if constexpr (std::is_same_v<T, SessionEnded>) {
          // The removal also precedes its announcement, so by then the cache no longer lists the
          // session.
          cache.remove(message.session_id);
          announce(message);
        } else if constexpr (std::is_same_v<T, ControlRequest> || std::is_same_v<T, ControlRevoke>) {
          announce(message);
        } else {
          // Ping is the one alternative left for this branch. A new type added to ServerMsg would
          // land here and be answered with a pong unless it gets a branch of its own.
          if (auto sent = sinks.send_text(kPong); !sent) {
            return fail(fmt::format("send pong failed: {}", sent.error()));
          }
        }
        return {};
      },
      *parsed);
}

}  // namespace zelbra::coordinator
