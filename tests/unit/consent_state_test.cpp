/*
 * Pins the exact text and numbers that the consent code produces: rendered states, JSON payloads,
 * error messages, backend paths and deadline arithmetic. The tests call free functions with
 * literal inputs and compare whole strings, so a renamed key, a changed order or a reworded
 * message fails here. Most tests walk a local table of cases or a short run of expectations. No
 * state is shared between tests, so they can run in any order.
 */
#include "consent/consent_state.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>

#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace zelbra::consent {
namespace {

TEST(ConsentStateRendering, VariantNameAndFieldsInOrder) {
  struct Case {
    ConsentState state;
    const char* text;
  };
  const Case cases[] = {
      {Idle{}, "Idle"},
      {Requested{"r1", "u9", "Pani Ania", "s1", 1'700'000'030'000},
       R"(Requested { request_id: "r1", controller_user_id: "u9", controller_name: "Pani Ania", session_id: "s1", )"
       R"(expires_at_ms: 1700000030000 })"},
      {Active{"cs-1", "r1", "u9", "s1"},
       R"(Active { control_session_id: "cs-1", request_id: "r1", controller_user_id: "u9", session_id: "s1" })"},
      // Quotes, backslashes and control characters are escaped; other text stays as it is.
      {Requested{"a\"b\\c", "x\ny\tz", "Żółć\x01", "", 0},
       R"(Requested { request_id: "a\"b\\c", controller_user_id: "x\ny\tz", controller_name: "Żółć\u{1}", )"
       R"(session_id: "", expires_at_ms: 0 })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render(c.state), c.text);
  }
}

// Boost.JSON objects serialize in insertion order, so comparing the serialized string also checks
// the order in which the keys were added.
TEST(ControlRequestPayload, KeysInThePagesOrderAndTheTimeoutAsANumber) {
  EXPECT_EQ(json::serialize(request_payload(ControlRequest{"r1", "u9", "Pani Ania", "s1", 0})),
            R"({"requestId":"r1","controllerUserId":"u9","controllerName":"Pani Ania","sessionId":"s1","timeoutSec":0})");
}

TEST(GrantResponseParsing, RequiredIdOptionalStartAndStrictness) {
  struct Case {
    const char* body;
    const char* id;  // null: an error
    const char* error;
  };
  // A null startedAt counts as absent and unknown keys are ignored, but a wrong type or a repeated
  // key is an error that names the field.
  const Case cases[] = {
      {R"({"controlSessionId":"cs-1","startedAt":"2026-12-15T10:00:00Z"})", "cs-1", ""},
      {R"({"controlSessionId":"cs-1"})", "cs-1", ""},
      {R"({"controlSessionId":"cs-1","startedAt":null,"other":{"x":1}})", "cs-1", ""},
      {R"({"startedAt":"t"})", nullptr, "missing field `controlSessionId`"},
      {R"({"controlSessionId":5})", nullptr, "invalid type for `controlSessionId`: expected a string"},
      {R"({"controlSessionId":"a","startedAt":5})", nullptr, "invalid type for `startedAt`: expected a string"},
      {R"({"controlSessionId":"a","controlSessionId":"b"})", nullptr, "duplicate field `controlSessionId`"},
      {R"(["cs-1"])", nullptr, "invalid type: expected a GrantResponse object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_grant_response(c.body);
    if (c.id) {
      // ASSERT rather than EXPECT, because the next line reads the parsed value and must not run
      // when parsing failed.
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_EQ(parsed->control_session_id, c.id);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  // Input that isn't JSON must fail too, but the wording of that error is left open.
  EXPECT_FALSE(parse_grant_response("").ok());
  EXPECT_FALSE(parse_grant_response("<html>").ok());
}

TEST(ConsentErrorTexts, EachVariantWrapsItsDetail) {
  using Kind = ConsentError::Kind;
  // The outer parentheses keep the commas in the braces from splitting the macro's arguments.
  EXPECT_EQ((ConsentError{Kind::UnexpectedState, "Idle"}.text()), "unexpected state: Idle");
  EXPECT_EQ((ConsentError{Kind::NotFound, "request_id=x state=Idle"}.text()),
            "request not found or already resolved: request_id=x state=Idle");
  EXPECT_EQ((ConsentError{Kind::BackendPost, "status 403 Forbidden: no"}.text()),
            "backend POST failed: status 403 Forbidden: no");
}

TEST(ConsentPayloads, KeysInOrder) {
  EXPECT_EQ(json::serialize(granted_payload("cs-1", "Pani Ania", "s1")),
            R"({"controlSessionId":"cs-1","controllerName":"Pani Ania","sessionId":"s1"})");
  // The flag picks the reason: true gives timeout, false gives controllee_denied.
  EXPECT_EQ(json::serialize(denied_payload("r1", true)), R"({"requestId":"r1","reason":"timeout"})");
  EXPECT_EQ(json::serialize(denied_payload("r1", false)), R"({"requestId":"r1","reason":"controllee_denied"})");
  EXPECT_EQ(json::serialize(revoked_payload("logout")), R"({"reason":"logout"})");
}

TEST(ConsentClock, SecondsLeftDropFractionsAndStopAtZero) {
  const std::uint64_t arrived = 1'700'000'000'000;
  const std::uint64_t deadline = deadline_ms(arrived, 30);
  EXPECT_EQ(deadline, arrived + 30'000);
  struct Case {
    std::uint64_t now;
    std::uint32_t left;
  };
  // At 12,400 ms after arrival 17,600 ms remain, which gives 17; with 1 ms left the result is
  // already 0. Past the deadline an unsigned subtraction would wrap to a huge count, so the result
  // must stay at 0.
  const Case cases[] = {
      {arrived, 30}, {arrived + 12'400, 17}, {arrived + 29'999, 0}, {deadline, 0}, {deadline + 5'000, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(seconds_left(deadline, c.now), c.left) << c.now;
  EXPECT_EQ(deadline_ms(arrived, 0), arrived);
  // Adding 1,000 ms here would wrap round to 989, a deadline long past, so the sum stops at the
  // maximum instead.
  EXPECT_EQ(deadline_ms(UINT64_MAX - 10, 1), UINT64_MAX);
  // A time before the epoch has a negative count, which must become 0 and not a huge unsigned
  // number.
  EXPECT_EQ(wall_clock_ms(std::chrono::system_clock::time_point{} - std::chrono::seconds(5)), 0u);
  EXPECT_EQ(wall_clock_ms(std::chrono::system_clock::time_point{} + std::chrono::milliseconds(1234)), 1234u);
}

TEST(ConsentBackendCalls, StatusTextsAndPaths) {
  EXPECT_EQ(render_status(403), "403 Forbidden");
  EXPECT_EQ(render_status(200), "200 OK");
  EXPECT_EQ(render_status(599), "599 <unknown status code>");

  EXPECT_EQ(grant_path("s1", "r1"), "/api/live-sessions/s1/control-requests/r1/grant");
  EXPECT_EQ(deny_path("s1", "r1"), "/api/live-sessions/s1/control-requests/r1/deny");
  EXPECT_EQ(revoke_path("s1", "cs-1"), "/api/live-sessions/s1/control-sessions/cs-1/revoke");
  // Ids from outside stay inside their own segment.
  EXPECT_EQ(grant_path("../../admin", "a/b?c#d"),
            "/api/live-sessions/..%2F..%2Fadmin/control-requests/a%2Fb%3Fc%23d/grant");
  // A segment that is exactly one or two dots has its dots encoded as well, since URL
  // normalization would otherwise drop it or climb a level. In the case above the slashes are
  // encoded, so the dots there can stay.
  EXPECT_EQ(deny_path("..", "."), "/api/live-sessions/%2E%2E/control-requests/%2E/deny");
  EXPECT_EQ(revoke_path("s 1", "ż"), "/api/live-sessions/s%201/control-sessions/%C5%BC/revoke");
}

TEST(ConsentBackendCalls, QuotedBodiesAreCutAndHideTheToken) {
  EXPECT_EQ(text::quote_body("nope", {"at-secret-1"}), "nope");
  // The ellipsis comes on top of the 256 characters kept.
  EXPECT_EQ(text::quote_body(std::string(1000, 'x'), {"at-secret-1"}), std::string(256, 'x') + "…");
  const auto echoed = text::quote_body("bad token at-secret-123456 given", {"at-secret-123456"});
  // What replaces the token is left open; only its absence and the text before it are checked.
  EXPECT_EQ(echoed.find("at-secret-123456"), std::string::npos);
  EXPECT_NE(echoed.find("bad token "), std::string::npos);
}

}  // namespace
}  // namespace zelbra::consent
