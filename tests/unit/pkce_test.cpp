/*
 * Tests browser sign-in from its pure helpers up to the whole flow. The first groups call the
 * parameter, URL, query, response and request-line functions directly. run_listener then repeats
 * the request rules over real loopback sockets: a client thread speaks raw HTTP while the test
 * thread drives the io_context through run_result. PkceFlow adds AuthService, with a scripted
 * browser that reads the authorization URL and calls back on the port named in it, and a local
 * identity server that answers the token and user requests. Client threads write plain strings and
 * vectors, so these are read only after the join.
 */
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth_service.hpp"
#include "auth/identity_store.hpp"
#include "auth/pkce.hpp"
#include "logging/log.hpp"
#include "net/http_client.hpp"
#include "support/fake_secret_store.hpp"
#include "support/run_coro.hpp"
#include "support/test_certs.hpp"
#include "support/test_http_server.hpp"

namespace zelbra::auth {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pkce::CallbackStep;

// The 64 characters of base64url, with "-" and "_" where plain base64 has "+" and "/". "=" is not
// among them, so a padded value fails only_from.
constexpr std::string_view kBase64UrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// 26 + 26 + 10 + 4 = 66 characters, which is the base64url set plus "." and "~". The size of this
// view is the target of the coverage check below, so adding or dropping a character changes that
// test too.
constexpr std::string_view kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

// run_coro needs a default-constructible result; Result has none.
template <class T>
Result<T> run_result(asio::io_context& ctx, asio::awaitable<Result<T>> task) {
  // The task comes in as a parameter, which a coroutine moves into its own frame. A captured task
  // would live in the lambda object instead and depend on that object outliving the coroutine. The
  // optional supplies the empty state that run_coro needs.
  auto wrapped = [](asio::awaitable<Result<T>> inner) -> asio::awaitable<std::optional<Result<T>>> {
    co_return co_await std::move(inner);
  };
  // The wrapper never returns an empty optional, so the dereference relies only on run_coro having
  // run the task to its end.
  return *testing::run_coro(ctx, wrapped(std::move(task)));
}

// An empty text passes, since it holds no foreign character. Callers therefore check the length as
// well.
bool only_from(std::string_view text, std::string_view alphabet) {
  return text.find_first_not_of(alphabet) == std::string_view::npos;
}

// --- flow parameters -------------------------------------------------------------

TEST(PkceParams, VerifierIs64UnreservedCharactersAndEveryCharacterOccurs) {
  // Both sets gather over all rounds: seen shows whether the whole alphabet is reachable,
  // verifiers whether a value repeats.
  std::set<char> seen;
  std::set<std::string> verifiers;
  for (int i = 0; i < 300; ++i) {
    auto verifier = pkce::make_verifier();
    // ASSERT rather than EXPECT, because the next lines dereference the result.
    ASSERT_TRUE(verifier) << verifier.error();
    ASSERT_EQ(verifier->size(), 64u);
    ASSERT_TRUE(only_from(*verifier, kUnreserved)) << *verifier;
    seen.insert(verifier->begin(), verifier->end());
    verifiers.insert(*verifier);
  }
  // 19 200 draws over 66 characters: a character that never shows up (say the last
  // ones of the set) means the sampling is skewed, not unlucky.
  EXPECT_EQ(seen.size(), kUnreserved.size());
  // The set drops duplicates, so a size of 300 means that no two calls gave the same verifier.
  EXPECT_EQ(verifiers.size(), 300u);
}

TEST(PkceParams, ChallengeMatchesTheRfc7636Example) {
  // A fixed pair of input and output catches a wrong hash or a wrong encoding, which the length
  // and alphabet checks on a random verifier below would let through.
  EXPECT_EQ(pkce::challenge_for("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto verifier = pkce::make_verifier();
  ASSERT_TRUE(verifier);
  const std::string challenge = pkce::challenge_for(*verifier);
  // A SHA-256 digest is 32 bytes, or 256 bits. At 6 bits a character that takes 43 characters; a
  // 44th could only be padding.
  EXPECT_EQ(challenge.size(), 43u);
  EXPECT_TRUE(only_from(challenge, kBase64UrlAlphabet)) << challenge;
}

TEST(PkceParams, StateIs43Base64UrlCharactersAndFreshEachTime) {
  std::set<std::string> states;
  for (int i = 0; i < 50; ++i) {
    auto state = pkce::make_state();
    ASSERT_TRUE(state) << state.error();
    // 43 unpadded characters are what 32 bytes encode to, so a different length means that the
    // number of random bytes changed.
    EXPECT_EQ(state->size(), 43u);
    EXPECT_TRUE(only_from(*state, kBase64UrlAlphabet)) << *state;
    states.insert(*state);
  }
  EXPECT_EQ(states.size(), 50u);
}

TEST(PkceParams, Base64UrlUsesTheUrlAlphabetWithoutPadding) {
  // Lengths 0 to 4 cover each remainder modulo 3, where padding would appear. The bytes FB FF FE
  // split into the 6-bit groups 62, 63, 63, 62 and so give "-__-", the two characters that differ
  // from plain base64. The strings with an explicit length matter for the zero bytes: built from
  // the bare literal, the string would end at the first one and be empty.
  const struct {
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {std::string("\xfb\xff\xfe", 3), "-__-"},
      {std::string("\x00\x00", 2), "AAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(pkce::base64url(c.bytes), c.expected) << c.expected;
}

// --- authorization URL -------------------------------------------------------------

pkce::AuthorizationRequest sample_request() {
  // The values are matched to fields by position, so their order must follow the struct. The
  // second one ends up in the "/realms/" segment of the URL. The state holds "_" and "-", which
  // form encoding must leave alone.
  return {"https://auth.example.test", "zelbra", "zelbra-desktop", "http://127.0.0.1:5555/zelbra-desktop/callback",
          "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", "st4te_-"};
}

TEST(PkceAuthorizationUrl, SevenParametersInOrderFormEncoded) {
  auto url = pkce::authorization_url(sample_request());
  ASSERT_TRUE(url) << url.error();
  // Comparing the whole string pins the order as well as the encoding: ":" becomes %3A, "/"
  // becomes %2F, and the spaces between the scopes become "+".
  EXPECT_EQ(*url,
            "https://auth.example.test/realms/zelbra/protocol/openid-connect/auth"
            "?response_type=code"
            "&client_id=zelbra-desktop"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555%2Fzelbra-desktop%2Fcallback"
            "&scope=openid+profile+email+offline_access"
            "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
            "&code_challenge_method=S256"
            "&state=st4te_-");
}

TEST(PkceAuthorizationUrl, ValuesRoundTripThroughAUrlParser) {
  auto request = sample_request();
  // A raw "&" in the client id would start a parameter of its own, "x=1", and the parser would
  // then find eight pairs instead of seven.
  request.client_id = "desk top&x=1";
  auto url = pkce::authorization_url(request);
  ASSERT_TRUE(url) << url.error();
  auto parsed = boost::urls::parse_uri(*url);
  ASSERT_TRUE(parsed);
  std::vector<std::pair<std::string, std::string>> params;
  // The pairs are copied as decoded text into a vector, not a map, so that the comparison also
  // covers their order and any repeated key.
  for (auto p : parsed->params()) params.emplace_back(p.key, p.value);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"response_type", "code"},
      {"client_id", "desk top&x=1"},
      {"redirect_uri", request.redirect_uri},
      {"scope", "openid profile email offline_access"},
      {"code_challenge", request.challenge},
      {"code_challenge_method", "S256"},
      {"state", request.state},
  };
  EXPECT_EQ(params, expected);
  // The round trip alone cannot tell "+" from "%20", since both decode to a space. This looks at
  // the raw text to pin the form style.
  EXPECT_NE(url->find("client_id=desk+top%26x%3D1&"), std::string::npos) << *url;
}

TEST(PkceAuthorizationUrl, UnparsableBaseUrlIsRejected) {
  // In turn: nothing at all, a host without a scheme, a space inside the host, and an IPv6 bracket
  // that is never closed.
  for (const char* base : {"", "auth.example.test", "http://exa mple.test", "http://[::1"}) {
    auto request = sample_request();
    request.base_url = base;
    auto url = pkce::authorization_url(request);
    // The streamed message is evaluated only when the assertion fails, which is when url does hold
    // a value, so the dereference in it is valid.
    ASSERT_FALSE(url) << base << " -> " << *url;
    EXPECT_EQ(url.error(), "auth endpoint must be valid URL");
  }
}

// --- callback query ----------------------------------------------------------------

TEST(PkceQueryDecoder, DecodesKeepsTheThreeKeysAndLastOccurrenceWins) {
  using Opt = std::optional<std::string>;
  // An empty optional means that the key was absent, while "" means that it came without a value;
  // the cases keep the two apart. In "a%2Bb+c%20d" the plus signs must turn into spaces before the
  // escapes are decoded. In the other order %2B would first become "+" and then a space, giving "a
  // b c d" instead of "a+b c d".
  const struct {
    std::string query;
    Opt code, state, error;
  } cases[] = {
      {"code=abc&state=xyz", "abc", "xyz", {}},
      {"", {}, {}, {}},
      {"code=a%2Bb+c%20d&state=%C5%BC%C3%B3%C5%82w", "a+b c d", "żółw", {}},
      {"code=first&state=s1&code=second&state=s2", "second", "s2", {}},
      {"code&state=", "", "", {}},                     // no "=": empty value
      {"code=a=b&&state=x", "a=b", "x", {}},           // split at the first "="; empty piece skipped
      {"co%64e=encoded-key&state=x", "encoded-key", "x", {}},
      {"code=%zz%4&state=%", "%zz%4", "%", {}},        // broken escapes stay as they are
      {"code=%FF&state=x", "\xEF\xBF\xBD", "x", {}},   // a byte that is not UTF-8 becomes U+FFFD
      {"error=access_denied&error_description=User+said+no&session_state=1", {}, {}, "access_denied"},
      {"Code=upper&STATE=upper", {}, {}, {}},         // keys are case-sensitive
  };
  for (const auto& c : cases) {
    // The decoder has no failure result: broken input still gives values, and rejecting it is left
    // to the caller. handle_request_line answers 400 to the "%zz" that is kept here.
    const auto q = pkce::decode_callback_query(c.query);
    EXPECT_EQ(q.code, c.code) << c.query;
    EXPECT_EQ(q.state, c.state) << c.query;
    EXPECT_EQ(q.error, c.error) << c.query;
  }
}

// --- answers -----------------------------------------------------------------------

TEST(PkceResponses, PlainTextAnswersAreExact) {
  // The whole answer is compared, so header order and line ends count too. Content-Length is 9,
  // the bytes of "Not Found", and the blank line before the body is part of the text.
  EXPECT_EQ(pkce::plain_response(404, "Not Found"),
            "HTTP/1.1 404 Not Found\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 9\r\n"
            "Cache-Control: no-store\r\n"
            "Referrer-Policy: no-referrer\r\n"
            "Connection: close\r\n"
            "\r\n"
            "Not Found");
  // Only the status line is compared: 13 characters up to the phrase, 18 for "Method Not Allowed"
  // and 2 for the line end make 33.
  EXPECT_EQ(pkce::plain_response(405, "Method Not Allowed").substr(0, 33), "HTTP/1.1 405 Method Not Allowed\r\n");
  // The phrase comes from the status code and not from the body, so a body of "Bad state" still
  // goes out under "Bad Request".
  EXPECT_EQ(pkce::plain_response(400, "Bad state").substr(0, 26), "HTTP/1.1 400 Bad Request\r\n");
  // A code without a phrase of its own gets "Error", even one as common as 500.
  EXPECT_EQ(pkce::plain_response(500, "x").substr(0, 20), "HTTP/1.1 500 Error\r\n");
  EXPECT_EQ(pkce::reason_phrase(200), "OK");
  EXPECT_EQ(pkce::reason_phrase(418), "Error");
}

TEST(PkceResponses, HtmlPageCarriesTheMessageAndTheFixedStyle) {
  const std::string page = pkce::html_page(pkce::kSuccessMessage);
  // Each fragment is looked up on its own, so the page may order its markup and styles freely as
  // long as all of them are there.
  for (const char* needle : {"<html lang=\"pl\">", "<meta charset=\"utf-8\">", "<title>zelbra Desktop</title>",
                             "<h1>zelbra Desktop</h1>",
                             "<p>Zalogowano. Możesz zamknąć tę kartę i wrócić do zelbra Desktop.</p>",
                             "sans-serif", "display:flex", "align-items:center", "justify-content:center",
                             "height:100vh", "margin:0;", "background:#18181b", "color:#fafafa",
                             "background:#27272a", "padding:32px 40px", "border-radius:12px", "max-width:480px",
                             "h1{margin:0 0 12px;font-size:20px}", "p{margin:0;color:#a1a1aa}"}) {
    EXPECT_NE(page.find(needle), std::string::npos) << needle;
  }
  // The failure page must not carry the success sentence, or a user whose sign-in failed would be
  // told to close the tab.
  EXPECT_EQ(pkce::html_page(pkce::kFailureMessage).find(std::string(pkce::kSuccessMessage)), std::string::npos);

  const std::string answer = pkce::html_response(200, pkce::kSuccessMessage);
  // The length is the page's size in bytes. The message has Polish letters that take two bytes
  // each in UTF-8, so a count of characters would come out short and a browser would cut off the
  // end of the page.
  const std::string head = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n",
      page.size());
  EXPECT_EQ(answer, head + page);
}

// --- request line rules ------------------------------------------------------------

TEST(PkceRequestLine, EachLineGetsItsAnswerAndOutcome) {
  const std::string good = "good-state";
  // A callback without a code or a state is answered but does not end the attempt, so a stray
  // request cannot use up the one real callback. A state that is present but wrong does end it.
  const std::string missing = pkce::plain_response(400, "Missing code/state");
  // value depends on step: the decoded code for code_received, the error text for failed, and
  // empty for keep_waiting. The cases also pin the order of the checks. "GET /a{b}" gets 400 and
  // not 404, so the target is parsed before its path is compared. "good%2Dstate" matches, so the
  // state is compared after decoding, and "GOOD-STATE" does not, so letter case counts there
  // although it does not for the method.
  const struct {
    std::string line;
    std::string response;
    CallbackStep step;
    std::string value;
  } cases[] = {
      {"GET /zelbra-desktop/callback?code=abc&state=good-state HTTP/1.1\r\n",
       pkce::html_response(200, pkce::kSuccessMessage), CallbackStep::code_received, "abc"},
      {"get /zelbra-desktop/callback?code=abc&state=good-state HTTP/1.1\r\n",
       pkce::html_response(200, pkce::kSuccessMessage), CallbackStep::code_received, "abc"},
      {"GET\t/zelbra-desktop/callback?state=good%2Dstate&code=x+y\n", pkce::html_response(200, pkce::kSuccessMessage),
       CallbackStep::code_received, "x y"},
      {"GET /favicon.ico HTTP/1.1\r\n", pkce::plain_response(404, "Not Found"), CallbackStep::keep_waiting, ""},
      {"GET /zelbra-desktop/callback/?code=a&state=good-state HTTP/1.1\r\n", pkce::plain_response(404, "Not Found"),
       CallbackStep::keep_waiting, ""},
      {"POST /zelbra-desktop/callback?code=a&state=good-state HTTP/1.1\r\n",
       pkce::plain_response(405, "Method Not Allowed"), CallbackStep::keep_waiting, ""},
      {"GET\r\n", pkce::plain_response(405, "Method Not Allowed"), CallbackStep::keep_waiting, ""},
      {"", pkce::plain_response(405, "Method Not Allowed"), CallbackStep::keep_waiting, ""},
      {"GET /zelbra-desktop/callback?code=%zz&state=good-state HTTP/1.1\r\n", pkce::plain_response(400, "Bad Request"),
       CallbackStep::keep_waiting, ""},
      {"GET /a{b} HTTP/1.1\r\n", pkce::plain_response(400, "Bad Request"), CallbackStep::keep_waiting, ""},
      {"GET /zelbra-desktop/callback?code=abc HTTP/1.1\r\n", missing, CallbackStep::keep_waiting, ""},
      {"GET /zelbra-desktop/callback?state=good-state HTTP/1.1\r\n", missing, CallbackStep::keep_waiting, ""},
      {"GET /zelbra-desktop/callback HTTP/1.1\r\n", missing, CallbackStep::keep_waiting, ""},
      {"GET /zelbra-desktop/callback?code=abc&state=other HTTP/1.1\r\n", pkce::plain_response(400, "Bad state"),
       CallbackStep::failed, "OAuth state mismatch (CSRF guard)"},
      {"GET /zelbra-desktop/callback?code=abc&state=GOOD-STATE HTTP/1.1\r\n", pkce::plain_response(400, "Bad state"),
       CallbackStep::failed, "OAuth state mismatch (CSRF guard)"},
      {"GET /zelbra-desktop/callback?error=access_denied&error_description=User+denied&state=good-state HTTP/1.1\r\n",
       pkce::html_response(400, pkce::kFailureMessage), CallbackStep::failed,
       "OAuth provider returned error: access_denied"},
      // The provider's error wins even when a code came along.
      {"GET /zelbra-desktop/callback?code=abc&state=good-state&error=server_error HTTP/1.1\r\n",
       pkce::html_response(400, pkce::kFailureMessage), CallbackStep::failed,
       "OAuth provider returned error: server_error"},
  };
  for (const auto& c : cases) {
    // The decision depends on nothing but the line and the expected state, so each rule can be
    // tried here without a socket. The listener tests then check that the same answers reach a
    // client.
    const auto decision = pkce::handle_request_line(c.line, good);
    EXPECT_EQ(decision.response, c.response) << c.line;
    EXPECT_EQ(decision.step, c.step) << c.line;
    EXPECT_EQ(decision.value, c.value) << c.line;
    // Every answer, success or not, keeps the code-bearing URL out of caches and referrers.
    const std::string head = decision.response.substr(0, decision.response.find("\r\n\r\n") + 2);
    // The "+ 2" above keeps the line end of the last header, so the search, which wants one on
    // both sides, also finds a header in last place. Cutting at the blank line stops text in the
    // body from counting as a header. Without a blank line, npos + 2 wraps round to 1 and both
    // checks fail.
    EXPECT_NE(head.find("\r\nCache-Control: no-store\r\n"), std::string::npos) << c.line;
    EXPECT_NE(head.find("\r\nReferrer-Policy: no-referrer\r\n"), std::string::npos) << c.line;
  }
}

// --- the loopback listener ------------------------------------------------------------

constexpr std::string_view kState = "good-state";

// One browser-like request: connect, send, read the answer until the server closes.
std::string send_request(std::uint16_t port, std::string_view bytes) {
  // Each call has its own io_context and uses blocking calls only, so it can run on a client
  // thread while the listener's context runs on the test thread.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  if (bytes.empty()) {
    // A client that hangs up without a word.
    socket.shutdown(tcp::socket::shutdown_send);
  } else {
    asio::write(socket, asio::buffer(bytes));
  }
  std::string answer;
  boost::system::error_code ec;
  // Reading goes on until an error, and the end of the stream is the expected one, so ec is not
  // looked at. This relies on the server closing each connection; one kept open would block the
  // client here.
  asio::read(socket, asio::dynamic_buffer(answer), ec);
  return answer;
}

// The target is inserted as it is, so callers write any percent-encoding themselves. The blank
// line at the end completes the request head.
std::string get(std::string_view target) {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\nAccept: */*\r\n\r\n", target);
}

// Only a refusal counts as a free port. A connection that succeeds, or that fails in another way,
// gives false.
bool connect_refused(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  return ec == asio::error::connection_refused;
}

// What one run of the listener produced. outcome starts as an error because Result has no default
// state. answers holds one entry for each request, in the order sent.
struct ListenerRun {
  Result<std::string> outcome = fail("not run");
  std::vector<std::string> answers;
  Clock::duration elapsed{};
  std::uint16_t port = 0;
};

// Serves the requests, each on its own connection and in order, against a listener
// expecting kState.
ListenerRun run_listener(std::vector<std::string> requests, std::chrono::milliseconds deadline = 10s,
                         std::chrono::milliseconds connection_timeout = 10s) {
  // Declared before the listener, which was bound to its executor, so the context is destroyed
  // after it.
  asio::io_context ctx;
  auto listener = pkce::CallbackListener::bind(ctx.get_executor());
  // Thrown because gtest's ASSERT macros return void and cannot be used in a function that returns
  // a value.
  if (!listener) throw std::runtime_error(listener.error());
  ListenerRun run;
  run.port = (*listener)->port();
  // The thread may connect before wait_for_code has started. That works only because bind already
  // leaves the port listening, so early connections queue up. send_request returns once the server
  // has closed, which keeps the requests strictly one after another.
  std::thread browser([&] {
    for (const auto& request : requests) run.answers.push_back(send_request(run.port, request));
  });
  const auto start = Clock::now();
  // The deadline is a point in time for the whole wait, fixed here, while connection_timeout is a
  // span that applies to each connection.
  run.outcome = run_result(
      ctx, (*listener)->wait_for_code(std::string(kState), Clock::now() + deadline, connection_timeout));
  // Taken before the join, so that time spent by the client thread after the outcome is not
  // counted.
  run.elapsed = Clock::now() - start;
  // The thread writes to run.answers and reads requests, both locals of this function, so it must
  // have ended before they are returned or destroyed.
  browser.join();
  return run;
}

// Without a line end, find gives npos and substr returns the whole text, so an empty answer gives
// an empty status line.
std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

TEST(PkceListener, IgnoredRequestsAreAnsweredAndTheLaterCallbackWins) {
  // status_lines pairs with requests by index, and an empty entry means that the answer is not
  // checked. The last request in each case is the valid callback. The oversized one is 9005 bytes
  // without any line end, so the listener has to give up at its size limit instead of waiting for
  // the line to finish.
  const struct {
    const char* name;
    std::vector<std::string> requests;
    std::vector<std::string> status_lines;
    std::string code;
  } cases[] = {
      {"favicon first", {get("/favicon.ico"), get("/zelbra-desktop/callback?code=c1&state=good-state")},
       {"HTTP/1.1 404 Not Found", "HTTP/1.1 200 OK"}, "c1"},
      {"post then lower-case get",
       {"POST /zelbra-desktop/callback?code=x&state=good-state HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "get /zelbra-desktop/callback?code=c2&state=good-state HTTP/1.1\r\n\r\n"},
       {"HTTP/1.1 405 Method Not Allowed", "HTTP/1.1 200 OK"}, "c2"},
      {"missing state then good",
       {get("/zelbra-desktop/callback?code=early"), get("/zelbra-desktop/callback?code=c3&state=good-state")},
       {"HTTP/1.1 400 Bad Request", "HTTP/1.1 200 OK"}, "c3"},
      {"repeated keys: last wins",
       {get("/zelbra-desktop/callback?code=first&state=wrong&code=c4&state=good-state")}, {"HTTP/1.1 200 OK"}, "c4"},
      {"encoded values",
       {get("/zelbra-desktop/callback?code=a%2Fb+c&state=good%2dstate")}, {"HTTP/1.1 200 OK"}, "a/b c"},
      {"client that closes without a word, then good",
       {"", get("/zelbra-desktop/callback?code=c5&state=good-state")}, {"", "HTTP/1.1 200 OK"}, "c5"},
      {"request line over 8 KiB, then good",
       {"GET /" + std::string(9000, 'a'), get("/zelbra-desktop/callback?code=c6&state=good-state")},
       {"HTTP/1.1 400 Bad Request", "HTTP/1.1 200 OK"}, "c6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_listener(c.requests);
    ASSERT_TRUE(run.outcome) << run.outcome.error();
    EXPECT_EQ(*run.outcome, c.code);
    // Checked before the loop, which uses one index for both vectors.
    ASSERT_EQ(run.answers.size(), c.status_lines.size());
    for (std::size_t i = 0; i < run.answers.size(); ++i) {
      // A client that closed before asking may or may not see the answer.
      if (c.status_lines[i].empty()) continue;
      EXPECT_EQ(status_line(run.answers[i]), c.status_lines[i]);
    }
    // The last client gets the full success page, not just the right status, so the listener must
    // finish sending before it shuts down.
    EXPECT_EQ(run.answers.back(), pkce::html_response(200, pkce::kSuccessMessage));
    EXPECT_TRUE(connect_refused(run.port)) << "the port is released after the callback";
  }
}

TEST(PkceListener, AnswersOnTheWireAreExact) {
  // The heads below are spelled out as literals and not built with plain_response or
  // html_response, so an error in those helpers cannot cancel itself out.
  auto run = run_listener({get("/favicon.ico"), get("/zelbra-desktop/callback?state=good-state"),
                           get("/zelbra-desktop/callback?code=z&state=good-state")});
  ASSERT_TRUE(run.outcome) << run.outcome.error();
  ASSERT_EQ(run.answers.size(), 3u);
  EXPECT_EQ(run.answers[0],
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 9\r\n"
            "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\nNot Found");
  // "Missing code/state" is 7 + 1 + 10 = 18 bytes.
  EXPECT_EQ(run.answers[1],
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 18\r\n"
            "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\nMissing code/state");
  const std::string page = pkce::html_page(pkce::kSuccessMessage);
  EXPECT_EQ(run.answers[2], fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                        "Content-Length: {}\r\nCache-Control: no-store\r\n"
                                        "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}",
                                        page.size(), page));
}

TEST(PkceListener, ProviderErrorAndWrongStateEndTheAttempt) {
  // One request is enough to end each of these attempts. The client still gets its complete
  // answer, and only then does the caller see the error.
  const struct {
    std::string request;
    std::string answer;
    std::string error;
  } cases[] = {
      {get("/zelbra-desktop/callback?error=access_denied&error_description=The+user+said+no&state=good-state"),
       pkce::html_response(400, pkce::kFailureMessage), "OAuth provider returned error: access_denied"},
      {get("/zelbra-desktop/callback?code=abc&state=forged"), pkce::plain_response(400, "Bad state"),
       "OAuth state mismatch (CSRF guard)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto run = run_listener({c.request});
    ASSERT_FALSE(run.outcome);
    EXPECT_EQ(run.outcome.error(), c.error);
    ASSERT_EQ(run.answers.size(), 1u);
    EXPECT_EQ(run.answers[0], c.answer);
    EXPECT_TRUE(connect_refused(run.port));
  }
}

TEST(PkceListener, DeadlineEndsTheWaitAndReleasesThePort) {
  // There are no requests, so nothing but the deadline of 200 ms can end the wait.
  auto run = run_listener({}, 200ms);
  ASSERT_FALSE(run.outcome);
  EXPECT_EQ(run.outcome.error(), "timeout waiting for OAuth callback");
  // Loose enough for a slow machine, yet below the 10 s connection limit, so a wait that ran on to
  // that limit would fail here.
  EXPECT_LT(run.elapsed, 5s);
  EXPECT_TRUE(connect_refused(run.port));
}

// A client that connects and says nothing: it must neither outlast the deadline nor
// keep the real callback out for longer than one connection's time limit.
TEST(PkceListener, SilentClientDoesNotHoldTheAttempt) {
  asio::io_context ctx;
  auto listener = pkce::CallbackListener::bind(ctx.get_executor());
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = (*listener)->port();

  asio::io_context client_io;
  tcp::socket silent(client_io);
  // The system completes the connection from the listening queue before wait_for_code runs, so
  // this client is the first one served.
  silent.connect({asio::ip::address_v4::loopback(), port});

  // Deadline while the silent connection is being served: the deadline still holds.
  auto start = Clock::now();
  // The connection limit of 60 s is far beyond the deadline of 300 ms, so an outcome within 5 s
  // can only come from the deadline.
  auto outcome = run_result(ctx, (*listener)->wait_for_code(std::string(kState), Clock::now() + 300ms, 60s));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "timeout waiting for OAuth callback");
  EXPECT_LT(Clock::now() - start, 5s);
  // The silent client's socket is still open at this point; the listener must give up the port
  // regardless.
  EXPECT_TRUE(connect_refused(port));

  // A short connection limit drops the silent client and the callback behind it gets through.
  auto run = [&] {
    asio::io_context io;
    auto second = pkce::CallbackListener::bind(io.get_executor());
    if (!second) throw std::runtime_error(second.error());
    tcp::socket quiet(client_io);
    // Connected before the browser thread starts, which puts this client ahead of the real
    // callback in the queue.
    quiet.connect({asio::ip::address_v4::loopback(), (*second)->port()});
    std::string answer;
    std::thread browser(
        [&] { answer = send_request((*second)->port(), get("/zelbra-desktop/callback?code=late&state=good-state")); });
    // The limits are the other way round now: the quiet client is dropped after 200 ms, leaving
    // nearly all of the 10 s for the callback behind it.
    auto result = run_result(io, (*second)->wait_for_code(std::string(kState), Clock::now() + 10s, 200ms));
    // The thread writes answer, so it must be joined before answer is copied into the pair.
    browser.join();
    return std::make_pair(std::move(result), answer);
  }();
  ASSERT_TRUE(run.first) << run.first.error();
  EXPECT_EQ(*run.first, "late");
  EXPECT_EQ(status_line(run.second), "HTTP/1.1 200 OK");
}

// --- the whole sign-in ----------------------------------------------------------------

constexpr std::uint64_t kNow = 1'700'000'000;

// A local identity provider with two endpoints, token and userinfo; any other request gets 404
// with an empty object. The flag is atomic because a test may set it while the handler runs on
// another thread. The server is declared after it and so is destroyed first, while the flag that
// its handler reads still exists.
struct IdentityServer {
  std::atomic<bool> omit_refresh_token{false};
  std::unique_ptr<testing::TestHttpServer> server;

  IdentityServer() {
    server = std::make_unique<testing::TestHttpServer>([this](const testing::Request& request) {
      testing::Reply reply;
      reply.headers = {{"Content-Type", "application/json"}};
      if (request.method == "POST" && request.target == "/realms/zelbra/protocol/openid-connect/token") {
        // The flag is read on each request, so a test can change the reply between two sign-ins.
        // The token texts are distinctive so that they can be searched for in the log.
        reply.body = omit_refresh_token ? R"({"access_token":"at-secret-1","expires_in":300})"
                                        : R"({"access_token":"at-secret-1","expires_in":300,"refresh_token":"rt-secret-1"})";
      } else if (request.method == "GET" && request.target == "/realms/zelbra/protocol/openid-connect/userinfo") {
        // preferred_username also becomes part of the key under which the refresh token is stored,
        // "refresh_token:ala".
        reply.body = R"({"sub":"u-1","preferred_username":"ala","name":"Ala Kot","email":"ala@example.test"})";
      } else {
        reply.status = 404;
        reply.body = "{}";
      }
      return reply;
    });
  }
};

class PkceFlow : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so secrets_ and dir_ must stay
  // above store_.
  PkceFlow() : store_(std::make_shared<IdentityStore>(secrets_, fixed_config_dir(dir_.path()))) {
    auto http = net::HttpClient::create(ctx_.get_executor());
    if (!http) throw std::runtime_error(http.error());
    AuthServiceHooks hooks;
    hooks.bring_main_window_forward = [] {};
    // A fixed clock keeps the token's expiry independent of the time at which the test runs.
    hooks.now_seconds = []() -> Result<std::uint64_t> { return kNow; };
    // The realm and client id must agree with the paths that IdentityServer answers and with the
    // values that the tests expect in the token form.
    service_ = std::make_shared<AuthService>(IdentitySettings{idp_.server->origin(), "zelbra", "zelbra-desktop"},
                                             std::move(http).value(), store_, blocking_, std::move(hooks));
  }
  // Destroying a thread that is still joinable ends the program. login joins it already; this
  // covers the case where login was left by an exception.
  ~PkceFlow() override {
    if (browser_.joinable()) browser_.join();
  }

  // A browser that follows the authorization URL: asks for the favicon, then comes
  // back to the redirect URI with the code and the state it was given.
  BrowserLauncher scripted_browser(std::string code) {
    // send_request blocks until the listener has answered, so the requests run on a thread of
    // their own and the launcher returns at once, as a real opener does.
    return [this, code = std::move(code)](const std::string& url) -> Result<void> {
      opened_url_ = url;
      auto parsed = boost::urls::parse_uri(url);
      if (!parsed) return fail("bad url");
      std::map<std::string, std::string> params;
      for (auto p : parsed->params()) params[p.key] = p.value;
      // A missing redirect_uri gives an empty string from the map, which does not parse and so
      // ends in the error below.
      auto redirect = boost::urls::parse_uri(params["redirect_uri"]);
      if (!redirect) return fail("bad redirect_uri");
      const auto port = static_cast<std::uint16_t>(redirect->port_number());
      // The code and the state go in without escaping. The state is base64url and needs none; a
      // code passed to scripted_browser must be made of URL-safe characters too.
      const std::string target = fmt::format("{}?code={}&state={}", std::string(redirect->encoded_path()), code,
                                             params["state"]);
      // port and target are copied, since they are gone once the launcher returns.
      browser_ = std::thread([this, port, target] {
        answers_.push_back(send_request(port, get("/favicon.ico")));
        answers_.push_back(send_request(port, get(target)));
      });
      return {};
    };
  }

  Result<AuthUser> login(BrowserLauncher launcher) {
    auto result = run_result(ctx_, service_->login_with_pkce(std::move(launcher), std::chrono::seconds(10)));
    // The join makes answers_ complete for the caller. It also lets a later login assign to
    // browser_, which would end the program if the old thread were still joinable.
    if (browser_.joinable()) browser_.join();
    return result;
  }

  // Destruction runs in reverse, so service_ goes before the identity server, the pool, the store
  // and the io_context that it was built with.
  asio::io_context ctx_;
  testing::TempDir dir_;
  std::shared_ptr<testing::FakeSecretStore> secrets_ = std::make_shared<testing::FakeSecretStore>();
  std::shared_ptr<IdentityStore> store_;
  BlockingPool blocking_{1};
  IdentityServer idp_;
  std::shared_ptr<AuthService> service_;
  std::thread browser_;
  std::string opened_url_;
  std::vector<std::string> answers_;
};

TEST_F(PkceFlow, SignsInThroughTheBrowserAndStoresTheSession) {
  // Created before the sign-in so that it sees every line that the flow logs.
  log::Capture capture;
  auto user = login(scripted_browser("code-12345678-rest"));
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(user->id, "u-1");
  EXPECT_EQ(user->preferred_username, "ala");
  EXPECT_TRUE(service_->signed_in_for_tests());
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments. A
  // missing key shows up as an empty string, not as an exception.
  EXPECT_EQ((secrets_->items[{std::string(kKeychainService), "refresh_token:ala"}]), "rt-secret-1");

  ASSERT_EQ(answers_.size(), 2u);
  EXPECT_EQ(status_line(answers_[0]), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(answers_[1], pkce::html_response(200, pkce::kSuccessMessage));

  // The code goes to the token endpoint with the verifier that matches the challenge
  // the browser was sent, and the same redirect URI.
  auto url = boost::urls::parse_uri(opened_url_);
  ASSERT_TRUE(url);
  std::map<std::string, std::string> auth_params;
  for (auto p : url->params()) auth_params[p.key] = p.value;
  const auto requests = idp_.server->requests();
  ASSERT_GE(requests.size(), 1u);
  // The token exchange has to come first, because the userinfo request needs the access token that
  // it returns.
  const auto& token_request = requests.front();
  ASSERT_EQ(token_request.method, "POST");
  // A form body has the syntax of a URL query, so with "?" in front it parses as a relative
  // reference and its fields can be read as parameters.
  const std::string form_text = "?" + token_request.body;  // the view below points into it
  auto form = boost::urls::parse_uri_reference(form_text);
  ASSERT_TRUE(form);
  std::vector<std::string> keys;
  std::map<std::string, std::string> token_form;
  for (auto p : form->params()) {
    keys.push_back(p.key);
    token_form[p.key] = p.value;
  }
  // keys keeps the order in which the fields were sent and would show a repeated one, which the
  // map cannot.
  EXPECT_EQ(keys, (std::vector<std::string>{"grant_type", "code", "redirect_uri", "client_id", "code_verifier"}));
  EXPECT_EQ(token_form["grant_type"], "authorization_code");
  EXPECT_EQ(token_form["code"], "code-12345678-rest");
  EXPECT_EQ(token_form["redirect_uri"], auth_params["redirect_uri"]);
  EXPECT_EQ(token_form["client_id"], "zelbra-desktop");
  // The verifier is random, so it cannot be compared with a fixed text. Hashing what the token
  // endpoint received must give the challenge that the browser was sent.
  EXPECT_EQ(pkce::challenge_for(token_form["code_verifier"]), auth_params["code_challenge"]);

  EXPECT_TRUE(capture.contains("starting PKCE flow redirect_uri=" + auth_params["redirect_uri"]));
  EXPECT_TRUE(capture.contains("opening system browser for PKCE"));
  // The log may hold the first eight characters of the code, "code-123", but not the whole code,
  // as the loop below checks.
  EXPECT_TRUE(capture.contains("received OAuth callback code_prefix=code-123"));
  EXPECT_TRUE(capture.contains("PKCE flow complete user=ala"));
  // The state and the verifier are new in each run, so the values searched for are those taken
  // from the actual exchange.
  for (const std::string& secret : {auth_params["state"], token_form["code_verifier"], std::string("code-12345678-rest"),
                                    std::string("at-secret-1"), std::string("rt-secret-1")}) {
    EXPECT_FALSE(capture.contains(secret)) << "a log line holds a secret";
  }
}

TEST_F(PkceFlow, FailedAttemptsLeaveNoSession) {
  {
    // This launcher starts no browser thread, so login has nothing to join. Its reason must come
    // through behind the prefix.
    auto user = login([](const std::string&) -> Result<void> { return fail("no browser installed"); });
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error(), "failed to open system browser: no browser installed");
  }
  {
    // The callback and the exchange both succeed here, and an access token arrives. Without a
    // refresh token the attempt must still fail. It runs on the same service, so it also shows
    // that a failed launch does not block the next attempt.
    idp_.omit_refresh_token = true;
    auto user = login(scripted_browser("code-2"));
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error(), "token response missing refresh_token");
  }
  // Checked after both attempts, so a partial session left by either of them would show.
  EXPECT_FALSE(service_->signed_in_for_tests());
  EXPECT_TRUE(secrets_->items.empty());
}

}  // namespace
}  // namespace zelbra::auth
