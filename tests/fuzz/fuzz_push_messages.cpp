// The push channel's text messages: the strict reader, the handler that updates the
// session cache and the bus, and the quote of a bad message for the log.
// First byte: 0–191 the rest is one message; 192–255 a session announcement is built
// from the input with a known room token and then damaged, to check the quote.
#include <boost/json/object.hpp>

#include "coordinator/events.hpp"
#include "coordinator/server_msg.hpp"
#include "events/event_bus.hpp"
#include "fuzz/fuzz_support.hpp"
#include "util/strict_json.hpp"

namespace {

using namespace zelbra;
using namespace zelbra::coordinator;

constexpr std::string_view kType[] = {"session_active", "session_ended", "control_request", "control_revoke",
                                      "ping"};

// Each message, written back with its tag, reads as the same message.
void check_round_trip(const ServerMsg& message) {
  boost::json::object written;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (!std::is_same_v<T, Ping>) written = to_json(m).as_object();
      },
      message);
  written["type"] = kType[message.index()];
  const std::string text = json::serialize(written);
  auto again = parse_server_msg(text);
  FUZZ_CHECK(again.ok(), text);
  FUZZ_CHECK(again->index() == message.index(), text);
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (!std::is_same_v<T, Ping>) {
          FUZZ_CHECK(to_json(m) == to_json(std::get<T>(*again)), text);
        }
      },
      message);
}

void check_quote(std::string_view text) {
  const std::string quote = quote_bad_message(text);
  // 200 bytes of the message, plus the cut mark and at most that much per redaction.
  FUZZ_CHECK(quote.size() <= 200 + 3 * 40, quote);
  if (text.size() <= 200) FUZZ_CHECK(quote.size() <= text.size() + 3 * (text.size() / 14 + 1), quote);
}

void one_message(std::string_view text) {
  auto parsed = parse_server_msg(text);
  if (parsed) check_round_trip(*parsed);
  check_quote(text);

  EventBus bus;
  std::size_t announced = 0;
  bus.listen<SessionActive>([&](const SessionActive&) { ++announced; });
  bus.listen<SessionEnded>([&](const SessionEnded&) { ++announced; });
  bus.listen<ControlRequest>([&](const ControlRequest&) { ++announced; });
  bus.listen<ControlRevoke>([&](const ControlRevoke&) { ++announced; });
  std::size_t pongs = 0;
  SessionCache cache;
  cache.put(SessionRecord{.session_id = "s-1"});
  MessageSinks sinks{&bus, [&](std::string_view sent) -> Result<void> {
                       FUZZ_CHECK(sent == kPong, sent);
                       ++pongs;
                       return {};
                     }};
  auto handled = handle_text_message(text, cache, sinks);
  FUZZ_CHECK(handled.ok() == parsed.ok(), text);
  if (!handled.ok()) {
    FUZZ_CHECK(handled.error().starts_with("bad ServerMsg: "), handled.error());
    // The error goes to the log: the quote is cut, so must the parser's cause be.
    FUZZ_CHECK(handled.error().size() <= 1024, handled.error().substr(0, 300));
    FUZZ_CHECK(announced == 0 && pongs == 0 && cache.all().size() == 1, text);
    return;
  }
  const bool ping = std::holds_alternative<Ping>(*parsed);
  FUZZ_CHECK(announced == (ping ? 0u : 1u) && pongs == (ping ? 1u : 0u), text);
  if (const auto* session = std::get_if<SessionRecord>(&*parsed)) {
    auto cached = cache.find(session->session_id);
    FUZZ_CHECK(cached && to_json(*cached) == to_json(*session), text);
  }
  if (const auto* ended = std::get_if<SessionEnded>(&*parsed)) {
    FUZZ_CHECK(!cache.find(ended->session_id), text);
  }
}

// An announcement whose room token the input cannot choose, damaged as the input says:
// whatever the damage, neither the quote nor the handler's error holds the token.
void damaged_announcement(fuzz::Input& in) {
  const std::string token = fuzz::secret_from(in, "TOK", 13 + in.byte() % 48);
  boost::json::object message;
  message["type"] = "session_active";
  message["sessionId"] = in.text(64);
  message["lessonName"] = in.text(200);
  message["roomName"] = in.text(64);
  message["livekitUrl"] = in.text(64);
  message["livekitToken"] = token;
  message["livekitExp"] = static_cast<std::int64_t>(in.byte()) * 1000;
  message["participantIdentity"] = in.text(64);
  const std::uint8_t drop = in.byte() % 9;  // 0–7 drops one key, 8 keeps them all
  if (drop < 8 && message.size() > drop) {
    auto it = message.begin() + drop;
    if (it->key() != "livekitToken") message.erase(it);
  }
  const std::string text = fuzz::damage(json::serialize(message), in);
  // Only meaningful while the token stands once in the message, as a string after
  // its intact key: stray bytes may stand between them, but nothing that ends the
  // member or starts another string. Elsewhere nothing marks it as a token.
  if (fuzz::occurrences(text, token) != 1) return;
  const std::size_t token_at = text.find(token);
  const std::size_t key_at = text.rfind("\"livekitToken\"", token_at);
  if (key_at == std::string::npos) return;
  const std::string_view between = std::string_view(text).substr(key_at + 14, token_at - key_at - 14);
  if (between.empty() || between.back() != '"' || fuzz::occurrences(between, "\"") != 1) return;
  if (between.find_first_of(",}]\\") != std::string_view::npos) return;

  const std::string quote = quote_bad_message(text);
  FUZZ_CHECK(quote.find(token) == std::string::npos, quote);
  SessionCache cache;
  MessageSinks sinks{nullptr, [](std::string_view) -> Result<void> { return {}; }};
  auto handled = handle_text_message(text, cache, sinks);
  if (!handled) FUZZ_CHECK(handled.error().find(token) == std::string::npos, handled.error());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  if (mode < 192) {
    one_message(in.rest());
  } else {
    damaged_announcement(in);
  }
  return 0;
}
