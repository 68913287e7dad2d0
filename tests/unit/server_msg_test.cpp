/*
 * Feeds raw text to handle_text_message and checks what comes out: an event on the bus, a reply
 * through send_text, a change in the SessionCache, or an error. Recorder turns both sinks into
 * strings, while the cache is passed separately because it lasts from one message to the next. The
 * later tests cover the quote of a bad message inside the error text, which is cut in length and
 * has room token values masked after their first eight characters.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "coordinator/server_msg.hpp"
#include "support/event_log.hpp"
#include "util/strict_json.hpp"

namespace zelbra::coordinator {
namespace {

// Several tests break or alter a copy of this message by searching for exact pieces of it, such as
// the lesson name, the expiry digits and "secret-part". Those pieces must stay findable when the
// text is edited.
const std::string kSessionActive =
    R"({"type":"session_active","sessionId":"s1","lessonName":"Ułamki","roomName":"room-1",)"
    R"("livekitUrl":"wss://lk.example","livekitToken":"eyJhbGciOiJIUzI1NiJ9.secret-part","livekitExp":1767225600,)"
    R"("participantIdentity":"desktop-ola"})";

struct Recorder {
  Recorder() {
    // The callback ignores its argument and takes the newest log entry, which relies on the entry
    // being stored before the callback runs. It holds this, so a Recorder must not be copied or
    // moved.
    log.on_event([this](std::string_view) {
      const auto entries = log.entries();
      events.push_back(entries.back().first + " " + entries.back().second);
    });
  }
  testing::EventLog log;
  std::vector<std::string> events;
  std::vector<std::string> sent;
  bool send_fails = false;
  // The sinks point into this Recorder and must not outlive it. send_fails is read when a send
  // happens, so a test can switch it between messages.
  MessageSinks sinks() {
    return MessageSinks{
        .events = log.bus.get(),
        .send_text = [this](std::string_view text) -> Result<void> {
          if (send_fails) return fail("socket closed");
          sent.emplace_back(text);
          return {};
        },
    };
  }
};

TEST(ServerMsg, EachKindBecomesItsEventWithKeysInOrder) {
  struct Case {
    std::string message;
    std::string event;
  };
  // Keys follow the event's own order, not the sender's: the control request arrives with
  // requestId first and leaves with it fourth.
  const Case cases[] = {
      {kSessionActive,
       R"(coordinator:session_active {"sessionId":"s1","lessonName":"Ułamki","roomName":"room-1",)"
       R"("livekitUrl":"wss://lk.example","livekitToken":"eyJhbGciOiJIUzI1NiJ9.secret-part",)"
       R"("livekitExp":1767225600,"participantIdentity":"desktop-ola"})"},
      {R"({"type":"session_ended","sessionId":"unknown"})", R"(coordinator:session_ended {"sessionId":"unknown"})"},
      // Extra keys (a server time stamp) are ignored; 0 s is passed on as it is.
      {R"({"requestId":"r1","type":"control_request","sessionId":"s1","controllerUserId":"u9",)"
       R"("controllerName":"Pani Ania","timeoutSec":0,"sentAt":"2026-12-15T10:00:00Z"})",
       R"(coordinator:control_request {"sessionId":"s1","controllerUserId":"u9","controllerName":"Pani Ania",)"
       R"("requestId":"r1","timeoutSec":0})"},
      {R"({"type":"control_revoke","sessionId":"s1","reason":"teacher_stopped"})",
       R"(coordinator:control_revoke {"sessionId":"s1","reason":"teacher_stopped"})"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    SessionCache cache;
    auto handled = handle_text_message(c.message, cache, recorder.sinks());
    ASSERT_TRUE(handled.ok()) << c.message << ": " << handled.error();
    EXPECT_EQ(recorder.events, std::vector<std::string>{c.event});
    EXPECT_TRUE(recorder.sent.empty());
  }
}

TEST(ServerMsg, PingIsAnsweredWithExactlyPong) {
  Recorder recorder;
  SessionCache cache;
  // Blanks around the object are accepted.
  ASSERT_TRUE(handle_text_message(R"( {"type":"ping"} )", cache, recorder.sinks()).ok());
  EXPECT_EQ(recorder.sent, std::vector<std::string>{R"({"type":"pong"})"});
  EXPECT_TRUE(recorder.events.empty());

  recorder.send_fails = true;
  auto failed = handle_text_message(R"({"type":"ping"})", cache, recorder.sinks());
  ASSERT_FALSE(failed.ok());
  // The error from the sink is passed up behind a prefix, so the caller learns both what was tried
  // and why it failed.
  EXPECT_EQ(failed.error(), "send pong failed: socket closed");
}

TEST(ServerMsg, CacheFollowsAnnouncementsAndEnds) {
  Recorder recorder;
  SessionCache cache;
  ASSERT_TRUE(handle_text_message(kSessionActive, cache, recorder.sinks()).ok());
  std::string renamed = kSessionActive;
  // size() counts bytes, which is what replace needs: "ł" takes two in UTF-8, so the six letters
  // are seven bytes.
  renamed.replace(renamed.find("Ułamki"), std::string("Ułamki").size(), "Procenty");
  ASSERT_TRUE(handle_text_message(renamed, cache, recorder.sinks()).ok());
  // The session id is the key, so a repeated announcement replaces the entry instead of adding a
  // second one.
  ASSERT_EQ(cache.all().size(), 1u);
  EXPECT_EQ(cache.find("s1")->lesson_name, "Procenty");
  EXPECT_EQ(recorder.events.size(), 2u);  // the repeat is announced again

  ASSERT_TRUE(handle_text_message(R"({"type":"session_ended","sessionId":"s1"})", cache, recorder.sinks()).ok());
  EXPECT_FALSE(cache.find("s1").has_value());
  ASSERT_TRUE(handle_text_message(R"({"type":"session_ended","sessionId":"s1"})", cache, recorder.sinks()).ok());
  EXPECT_EQ(recorder.events.size(), 4u);  // an unknown id still emits
}

TEST(ServerMsg, BadMessagesAreRefusedWithTheirCause) {
  struct Case {
    std::string message;
    std::string cause;
  };
  // Parsing is strict: trailing text and repeated keys are errors, not ignored or settled by the
  // last one. 4294967296 is 2 to the power 32, one more than a u32 can hold.
  const Case cases[] = {
      {"not json", "invalid JSON"},
      {"[]", "expected an object"},
      {R"({"type":"ping"} x)", "trailing characters"},
      {R"({"sessionId":"s1"})", "missing field `type`"},
      {R"({"type":"party"})", "unknown variant `party`"},
      // The sender's tag is quoted cut, so one message cannot flood the log.
      {R"({"type":")" + std::string(5000, 'x') + R"("})", "unknown variant `" + std::string(64, 'x') + "…`, expected"},
      {R"({"type":"session_ended"})", "missing field `sessionId`"},
      {R"({"type":"session_ended","sessionId":7})", "invalid type for `sessionId`: expected a string"},
      {R"({"type":"control_request","sessionId":"s","controllerUserId":"u","controllerName":"n","requestId":"r",)"
       R"("timeoutSec":-1})",
       "invalid value for `timeoutSec`: negative"},
      {R"({"type":"control_request","sessionId":"s","controllerUserId":"u","controllerName":"n","requestId":"r",)"
       R"("timeoutSec":4294967296})",
       "out of range for u32"},
      {R"({"type":"control_revoke","sessionId":"s","reason":"a","reason":"b"})", "duplicate field `reason`"},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    SessionCache cache;
    auto handled = handle_text_message(c.message, cache, recorder.sinks());
    ASSERT_FALSE(handled.ok()) << c.message;
    EXPECT_TRUE(handled.error().starts_with("bad ServerMsg: ")) << handled.error();
    EXPECT_NE(handled.error().find(c.cause), std::string::npos) << handled.error();
    EXPECT_TRUE(recorder.events.empty());
  }
  // The number has twenty digits and does not fit in 64 bits. The blanks make the message longer
  // than the quote may be.
  std::string huge = R"({"type":"session_active","livekitExp":99999999999999999999,)" + std::string(5000, ' ') + "}";
  Recorder recorder;
  SessionCache cache;
  auto handled = handle_text_message(huge, cache, recorder.sinks());
  ASSERT_FALSE(handled.ok());
  // The prefix is 15 bytes, the quote 200, and the ellipsis 3 in UTF-8. substr counts bytes, so a
  // smaller number would split the ellipsis.
  EXPECT_EQ(handled.error().substr(0, 15 + 200 + 3), "bad ServerMsg: " + huge.substr(0, 200) + "…");
}

TEST(ServerMsg, QuotedMessagesNeverCarryARoomToken) {
  std::string broken = kSessionActive;
  // A string where a number belongs makes the message unreadable while its token is still
  // complete, so the quote has something to hide.
  broken.replace(broken.find("1767225600"), 10, "\"soon\"");
  Recorder recorder;
  SessionCache cache;
  auto handled = handle_text_message(broken, cache, recorder.sinks());
  ASSERT_FALSE(handled.ok());
  EXPECT_EQ(handled.error().find("secret-part"), std::string::npos) << handled.error();
  EXPECT_NE(handled.error().find(R"("livekitToken":"eyJhbGci…")"), std::string::npos) << handled.error();
}

TEST(ServerMsg, QuotesHideRoomTokensWhereverTheyStand) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::string pad(170, ' ');
  // The eight characters are counted as written, so the backslash of an escaped quote is one of
  // them. A value shorter than that is replaced whole, as "t" shows, and a number is left as it
  // is. In the last row 187 bytes precede the value, so the cut at 200 leaves 13 letters; these
  // are masked to eight and an ellipsis, and the cut adds the second ellipsis.
  const Case cases[] = {
      {R"({"livekitToken" : "abcdefghijkl","x":1})", R"({"livekitToken" : "abcdefgh…","x":1})"},
      {R"({"livekitToken":"ab\"cdefghijkl","x":1})", R"({"livekitToken":"ab\"cdef…","x":1})"},
      {R"({"livekitToken":12345678901,"livekitToken":"t"})", R"({"livekitToken":12345678901,"livekitToken":"…"})"},
      {R"({"livekitToken")", R"({"livekitToken")"},
      // A broken message: stray bytes between the key and its value still hide it.
      {R"({"livekitToken"/:"abcdefghijkl"})", R"({"livekitToken"/:"abcdefgh…"})"},
      {R"({"livekitToken":x"abcdefghijkl"})", R"({"livekitToken":x"abcdefgh…"})"},
      // The key repeated in front of the real one: the first takes the second for its
      // value, and the real value is hidden all the same.
      {R"({"livekitToken"%"livekitToken":"abcdefghijkl"})", R"({"livekitToken"%"livekitT…":"abcdefgh…"})"},
      // The member ends first: the next string belongs to another key.
      {R"({"livekitToken":7,"lessonName":"Matematyka"})", R"({"livekitToken":7,"lessonName":"Matematyka"})"},
      // The cut falls inside the value: what remains of it is still hidden.
      {"{" + pad + R"("livekitToken":"abcdefghijklmnopqrstuvwxyz"})", "{" + pad + R"("livekitToken":"abcdefgh……)"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_bad_message(c.text), c.quoted) << c.text;
}

// A megabyte of room token in a message that cannot be read: quoted in a few hundred
// bytes, with the token cut, and nothing else happens.
TEST(ServerMsg, AMegabyteMalformedMessageIsQuotedShort) {
  std::string broken = kSessionActive;
  broken.replace(broken.find("secret-part"), 11, "secret-" + std::string(1024 * 1024, 'x'));
  // erase without a length removes everything to the end, closing brace included, so the brace is
  // put back. The result is well-formed JSON that lacks one field, which makes that field the
  // reported cause.
  broken.erase(broken.find(R"(,"participantIdentity")"));
  broken += "}";
  Recorder recorder;
  SessionCache cache;
  auto handled = handle_text_message(broken, cache, recorder.sinks());
  ASSERT_FALSE(handled.ok());
  // The bound leaves room for the prefix, the cause and the 200-byte quote, whatever the size of
  // the message.
  EXPECT_LT(handled.error().size(), 400u);
  EXPECT_NE(handled.error().find("missing field `participantIdentity`"), std::string::npos) << handled.error();
  // The run of x starts well after the eighth character of the token, so even two of them in a row
  // would mean the mask failed.
  EXPECT_EQ(handled.error().find("xx"), std::string::npos) << handled.error();
  EXPECT_TRUE(recorder.events.empty());
}

}  // namespace
}  // namespace zelbra::coordinator
