// The identity server's answers and the sign-in's loopback listener: the token answer,
// the userinfo answer, the request line the browser sends to the listener and the
// callback's query.
// First byte % 5: 0 token answer, 1 userinfo answer, 2 request line, 3 callback query,
// 4 a token answer built around a known secret, then damaged.
#include <boost/json/object.hpp>
#include <array>

#include "auth/auth_service.hpp"
#include "auth/pkce.hpp"
#include "fuzz/fuzz_support.hpp"
#include "util/strict_json.hpp"

namespace {

using namespace zelbra;
using namespace zelbra::auth;

void token_answer(std::string_view body) {
  auto token = parse_token_response(body);
  if (!token) return;
  boost::json::object written{{"access_token", token->access_token}, {"expires_in", token->expires_in}};
  if (token->refresh_token) written["refresh_token"] = *token->refresh_token;
  const std::string text = json::serialize(written);
  auto again = parse_token_response(text);
  FUZZ_CHECK(again && again->access_token == token->access_token && again->expires_in == token->expires_in &&
                 again->refresh_token == token->refresh_token,
             text);
}

void userinfo_answer(std::string_view body) {
  auto info = parse_user_info(body);
  if (!info) return;
  const AuthUser user = to_auth_user(*info);
  FUZZ_CHECK(user.id == info->sub && user.roles == info->roles, body);
  // What the pages get has every key, in their order.
  const auto page = to_json(user).as_object();
  static constexpr std::string_view kKeys[] = {"id", "name", "email", "tenantId", "roles", "preferredUsername",
                                               "subdomain"};
  FUZZ_CHECK(page.size() == std::size(kKeys), body);
  for (std::size_t i = 0; i < page.size(); ++i) FUZZ_CHECK((page.begin() + i)->key() == kKeys[i], body);
}

void request_line(fuzz::Input& in) {
  const std::string expected_state(in.text(64));
  const std::string_view line = in.rest();
  const auto decision = pkce::handle_request_line(line, expected_state);
  // The answer is one of the fixed ones: nothing from the request is reflected.
  static const std::array<std::string, 7> kAnswers = {
      pkce::plain_response(405, "Method Not Allowed"), pkce::plain_response(400, "Bad Request"),
      pkce::plain_response(404, "Not Found"),          pkce::html_response(400, pkce::kFailureMessage),
      pkce::plain_response(400, "Missing code/state"), pkce::plain_response(400, "Bad state"),
      pkce::html_response(200, pkce::kSuccessMessage)};
  FUZZ_CHECK(std::find(kAnswers.begin(), kAnswers.end(), decision.response) != kAnswers.end(), decision.response);
  if (decision.step == pkce::CallbackStep::code_received) {
    // Only the callback path with the expected state gives a code.
    FUZZ_CHECK(line.find(pkce::kCallbackPath) != std::string_view::npos, line);
    FUZZ_CHECK(decision.response == kAnswers[6], line);
  } else {
    FUZZ_CHECK(decision.response != kAnswers[6], line);
  }
  if (decision.step == pkce::CallbackStep::failed) {
    // The code never goes into an error.
    FUZZ_CHECK(decision.value == "OAuth state mismatch (CSRF guard)" ||
                   decision.value.starts_with("OAuth provider returned error: "),
               decision.value);
  }
}

void callback_query(fuzz::Input& in) {
  const std::string_view query = in.rest();
  const auto decoded = pkce::decode_callback_query(query);
  // A query without the keys' letters cannot name them.
  if (query.find('c') == std::string_view::npos && query.find("%63") == std::string_view::npos &&
      query.find("%43") == std::string_view::npos) {
    FUZZ_CHECK(!decoded.code, query);
  }
  if (decoded.code && decoded.state) {
    // The decoded values, encoded again, decode the same.
    const std::string again = "code=" + net::percent_encode(*decoded.code) +
                              "&state=" + net::percent_encode(*decoded.state);
    const auto round = pkce::decode_callback_query(again);
    FUZZ_CHECK(round.code == decoded.code && round.state == decoded.state, again);
    // As the browser would send it to the listener, with the right state: the code comes out.
    const std::string line = "GET " + std::string(pkce::kCallbackPath) + "?" + again + " HTTP/1.1\r\n";
    const auto decision = pkce::handle_request_line(line, *decoded.state);
    FUZZ_CHECK(decision.step == pkce::CallbackStep::code_received && decision.value == *decoded.code, line);
  }
}

// Whatever breaks the answer, its error never holds the tokens.
void damaged_token_answer(fuzz::Input& in) {
  const std::string access = fuzz::secret_from(in, "ACC", 20 + in.byte() % 40);
  const std::string refresh = fuzz::secret_from(in, "REF", 20 + in.byte() % 40);
  boost::json::object answer{{"access_token", access}, {"expires_in", in.byte()}, {"refresh_token", refresh}};
  if (in.byte() & 1) answer["token_type"] = in.text(32);
  const std::string text = fuzz::damage(json::serialize(answer), in);
  if (fuzz::occurrences(text, access) != 1 || fuzz::occurrences(text, refresh) != 1) return;
  auto token = parse_token_response(text);
  if (!token) {
    FUZZ_CHECK(token.error().find(access) == std::string::npos, token.error());
    FUZZ_CHECK(token.error().find(refresh) == std::string::npos, token.error());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 5) {
    case 0:
      token_answer(in.rest());
      break;
    case 1:
      userinfo_answer(in.rest());
      break;
    case 2:
      request_line(in);
      break;
    case 3:
      callback_query(in);
      break;
    default:
      damaged_token_answer(in);
      break;
  }
  return 0;
}
