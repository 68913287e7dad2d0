/*
 * Drives an HTTP client end to end against servers started by the tests themselves, and compares
 * both what the server received and the result or error text the caller got. The fixture owns one
 * io_context: clients are created on its executor, and a request progresses only while the test
 * thread runs that context. A test usually sets up a server with a canned reply, builds a client,
 * runs one request to its end and then looks at the requests the server recorded. Many tests loop
 * over a table of cases, so state left by one case must not affect the next. Texts are compared
 * literally, so rewording a client error means changing the tables too.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/http_client.hpp"
#include "net/tls.hpp"
#include "support/test_certs.hpp"
#include "support/test_http_server.hpp"

namespace zelbra::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelbra::testing::closed_loopback_port;
using zelbra::testing::Reply;
using zelbra::testing::Request;
using zelbra::testing::StalledListener;
using zelbra::testing::TempDir;
using zelbra::testing::TestHttpServer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

// Fields other than the body keep the defaults of Reply; the tests count on the default status
// being 200.
Reply ok_reply(std::string body = "ok") {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

// Returns the first header whose name matches regardless of ASCII case. A header that is absent
// gives nullopt, which differs from one that is present with an empty value.
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  // The parameters are unsigned char because std::tolower is undefined for negative values, which
  // a plain char may hold for bytes above 0x7F.
  auto same = [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); };
  for (const auto& [n, v] : headers) {
    // The sizes are compared first because this form of std::equal reads as many characters from
    // name as n has, and would run past the end of a shorter name.
    if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), same)) return v;
  }
  return std::nullopt;
}

// GoogleTest builds a new fixture for each test, so no test inherits handlers or a stopped context
// from another. Clients held in a test body are destroyed before ctx_.
class HttpClientTest : public ::testing::Test {
 protected:
  // Throws instead of using ASSERT_TRUE, because fatal assertions work only in functions returning
  // void. GoogleTest reports the exception as a failure of the running test.
  std::shared_ptr<HttpClient> make_client(HttpClientOptions options = {}) {
    auto created = HttpClient::create(ctx_.get_executor(), std::move(options));
    if (!created) throw std::runtime_error("HttpClient::create failed: " + created.error());
    return std::move(created).value();
  }

  // Runs the operation on the test thread's io_context until all its work is done.
  Result<HttpResponse> run(asio::awaitable<Result<HttpResponse>> op) {
    // Starts empty so that a coroutine that never finished can be told apart from a request that
    // finished with an error.
    std::optional<Result<HttpResponse>> out;
    // The lambda refers to op and out in this stack frame. That holds because run() drives the
    // context to the end before the function returns.
    auto done = asio::co_spawn(
        ctx_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); },
        asio::use_future);
    // A context that ran out of work stays stopped, and run() would then return at once. Without
    // the restart, the second request of a table-driven test would never start.
    ctx_.restart();
    ctx_.run();
    // Rethrows on the test thread an exception that escaped the coroutine; use_future stored it in
    // the future.
    done.get();
    if (!out) throw std::runtime_error("the request did not complete");
    return std::move(*out);
  }

  // Reused by all requests of one test, one run after another.
  asio::io_context ctx_;
};

// The URL carries all the parts that must stay on the client's side (user:pw and #frag) together
// with those that must reach the server. The query has to arrive in its escaped form, with %20
// neither decoded nor escaped again.
TEST_F(HttpClientTest, GetSendsPathQueryAndHeadersButNotUserinfoOrFragment) {
  TestHttpServer server([](const Request&) {
    Reply reply = ok_reply("hello");
    reply.headers = {{"X-Reply", "yes"}};
    return reply;
  });
  auto client = make_client();
  const auto url = "http://user:pw@127.0.0.1:" + std::to_string(server.port()) +
                   "/path/x?a=1&b=two%20words#frag";

  auto result = run(client->get(url, {{"X-Custom", "value 1"}, {"Authorization", "Bearer abc"}}));

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, 200u);
  EXPECT_TRUE(result->is_success());
  EXPECT_EQ(result->body, "hello");
  // The server sent X-Reply; the lower-case lookup works because find_header ignores case, so the
  // stored spelling is not tested here.
  EXPECT_EQ(find_header(result->headers, "x-reply"), "yes");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  const Request& r = seen[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/path/x?a=1&b=two%20words");
  EXPECT_EQ(r.header("X-Custom"), "value 1");
  // The caller's own value must arrive unchanged, which also shows that user:pw from the URL did
  // not replace it with a credential of its own.
  EXPECT_EQ(r.header("Authorization"), "Bearer abc");
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(r.header("User-Agent"), "zelbra-desktop/0.1.18");
  // A GET without a body must not announce a length, not even zero.
  EXPECT_EQ(r.header("Content-Length"), std::nullopt);
  EXPECT_TRUE(r.body.empty());
  // Looks through all received headers, not just the expected ones, so a Referer or similar header
  // carrying the password or the fragment would be noticed.
  for (const auto& [name, value] : r.headers) {
    EXPECT_EQ(value.find("pw"), std::string::npos) << name;
    EXPECT_EQ(value.find("frag"), std::string::npos) << name;
  }
}

TEST_F(HttpClientTest, PostsFormAndJsonBodiesWithTheirContentTypes) {
  TestHttpServer server([](const Request&) { return ok_reply(); });
  auto client = make_client();
  const auto url = server.origin() + "/token";

  struct Case {
    const char* name;
    // A callable rather than a ready awaitable: an awaitable can be awaited only once and belongs
    // to one run, so each case builds its own inside the loop.
    std::function<asio::awaitable<Result<HttpResponse>>()> send;
    std::string content_type;
    std::function<void(const std::string&)> check_body;
  };
  const Case cases[] = {
      {"form",
       [&] {
         return client->post_form(url, {{"grant_type", "authorization_code"},
                                        {"redirect_uri", "http://127.0.0.1:1234/cb?x=1"},
                                        {"note", "a b&c=d+\xC3\xA9~"}});
       },
       "application/x-www-form-urlencoded",
       [](const std::string& body) {
         // In the note field the space becomes +, & becomes %26, = becomes %3D and the literal +
         // becomes %2B, so it cannot be read back as a space. The two UTF-8 bytes C3 A9 are
         // escaped one by one, and ~ stays as it is.
         EXPECT_EQ(body,
                   "grant_type=authorization_code"
                   "&redirect_uri=http%3A%2F%2F127.0.0.1%3A1234%2Fcb%3Fx%3D1"
                   "&note=a+b%26c%3Dd%2B%C3%A9~");
       }},
      {"json",
       [&] {
         return client->post_json(url, boost::json::value{{"device", "abc"}, {"n", 3}});
       },
       "application/json",
       [](const std::string& body) {
         // Compares parsed values, so the order of keys and the spacing in the serialized text may
         // change without breaking the test.
         EXPECT_EQ(boost::json::parse(body), (boost::json::value{{"device", "abc"}, {"n", 3}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases post to the same server, whose record keeps growing. The count taken here lets
    // the check below demand exactly one new request, which would expose a silent resend.
    const auto before = server.requests().size();
    auto result = run(c.send());
    ASSERT_TRUE(result.ok()) << result.error();
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const Request& r = seen.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/token");
    EXPECT_EQ(r.header("Content-Type"), c.content_type);
    EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    c.check_body(r.body);
  }
}

// An answer of any tested status counts as a successful call: 409 and 503 give ok() with the body
// intact, and only is_success() tells them from 200. Callers therefore have to check both.
TEST_F(HttpClientTest, AnswersAreReturnedWhateverTheirStatusAndFraming) {
  struct Case {
    const char* name;
    Reply reply;
    unsigned status;
    std::string body;
  };
  // The expected body is the plain text, so the chunk sizes and separators must be gone when the
  // caller sees it.
  Reply chunked = ok_reply("first part, second part");
  chunked.chunked = true;
  Reply conflict;
  conflict.status = 409;
  conflict.body = R"({"error":"already paired"})";
  Reply server_error;
  server_error.status = 503;
  server_error.body = "down";
  // In the invalid UTF-8 case the valid pair C3 A9 is kept, while FF and FE are each replaced by
  // U+FFFD (EF BF BD). Two bad bytes thus give two replacements, and the six bytes after the space
  // and before the exclamation mark are those.
  const Case cases[] = {
      {"409 with a body", conflict, 409, R"({"error":"already paired"})"},
      {"503", server_error, 503, "down"},
      {"chunked", chunked, 200, "first part, second part"},
      {"invalid UTF-8", ok_reply("caf\xC3\xA9 \xFF\xFE!"), 200,
       "caf\xC3\xA9 \xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"empty", ok_reply(""), 200, ""},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler refers to c, so the server lives inside the loop body and is gone before the
    // next case begins.
    TestHttpServer server([&](const Request&) { return c.reply; });
    auto result = run(client->get(server.origin() + "/"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(result->body, c.body);
    EXPECT_EQ(result->is_success(), c.status >= 200 && c.status < 300);
  }
  EXPECT_EQ(status_text(409), "409 Conflict");
}

// A code without a name is shown as the bare number. 299 and 599 check that the text is not
// borrowed from the first digit's class, and 0 that a value outside the HTTP range is still
// printed.
TEST(HttpStatusText, NamesStandardCodesAndShowsOthersAsNumbers) {
  const std::pair<unsigned, const char*> cases[] = {
      {200, "200 OK"},        {403, "403 Forbidden"},       {404, "404 Not Found"},
      {409, "409 Conflict"},  {500, "500 Internal Server Error"}, {599, "599"},
      {0, "0"},               {299, "299"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(status_text(code), text) << code;
}

// Names are escaped like values ("k y" gives k+y), repeated names stay separate and in order, and
// the equals sign is written even when the name or the value is empty. No fields at all give an
// empty string. For example, 1+1=2 becomes 1%2B1%3D2.
TEST(HttpFormEncode, EncodesLikeHtmlForms) {
  const std::pair<Headers, const char*> cases[] = {
      {{}, ""},
      {{{"a", ""}}, "a="},
      {{{"k y", "v~-._"}}, "k+y=v~-._"},
      {{{"x", "1+1=2"}, {"x", "&?/#%"}}, "x=1%2B1%3D2&x=%26%3F%2F%23%25"},
      {{{"name", "\xC5\xBC\xC3\xB3\xC5\x82w"}}, "name=%C5%BC%C3%B3%C5%82w"},
      {{{"", "lone"}}, "=lone"},
  };
  for (const auto& [fields, expected] : cases) EXPECT_EQ(form_encode(fields), expected);
}

// Covers the limit for the whole request, the one for connecting, and limits passed with a single
// request. The error text names the limit that ran out and its length, so it shows which of the
// two ended the request.
TEST_F(HttpClientTest, TimeOutsEndTheRequestWithinTheirLimit) {
  Reply slow = ok_reply();
  // Longer than the 1500 ms allowed below, so a client that ignored its limit and waited for the
  // answer would be caught by the elapsed time too.
  slow.delay = 2s;
  TestHttpServer slow_server([&](const Request&) { return slow; });
  StalledListener stalled;
  const auto stalled_url = "http://127.0.0.1:" + std::to_string(stalled.port()) + "/";

  struct Case {
    const char* name;
    std::string url;
    HttpClientOptions options;
    std::string expected;
    std::optional<HttpLimits> request_limits;  // the request's own, replacing the client's
  };
  // In the last case the client has a 200 ms connect limit, but the request brings its own limits
  // with only a 300 ms timeout. They replace the client's as a whole, so the request ends after
  // 300 ms; merging the two would give "connect timed out after 200 ms".
  const Case cases[] = {
      {"answer too slow", slow_server.origin() + "/", {.timeout = 200ms},
       "request timed out after 200 ms"},
      {"connect never answered", stalled_url, {.timeout = 300ms}, "request timed out after 300 ms"},
      {"connect limit", stalled_url, {.timeout = 5s, .connect_timeout = 200ms},
       "connect timed out after 200 ms"},
      {"the request's own limit", slow_server.origin() + "/", {.timeout = 5s}, "request timed out after 200 ms",
       HttpLimits{.timeout = 200ms}},
      {"the request's own connect limit", stalled_url, {.timeout = 5s}, "connect timed out after 200 ms",
       HttpLimits{.timeout = 5s, .connect_timeout = 200ms}},
      {"the request's limits replace the client's", stalled_url, {.timeout = 5s, .connect_timeout = 200ms},
       "request timed out after 300 ms", HttpLimits{.timeout = 300ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The limits under test are options given at creation, so each case needs a client of its own.
    auto client = make_client(c.options);
    const auto start = Clock::now();
    auto result = run(client->send(HttpRequest{.method = "GET", .url = c.url, .limits = c.request_limits}));
    const auto elapsed = Clock::now() - start;
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(result.kind(), ErrorKind::TimedOut);
    // Leaves room for a busy machine above the 200 or 300 ms limits, yet stays below both the 2 s
    // delay of the slow server and the 5 s limits.
    EXPECT_LT(elapsed, 1500ms);
  }
}

// Cancels once while the answer is awaited and once while the connection is still being made. The
// same client serves both cases, so a cancelled request must also leave it usable.
TEST_F(HttpClientTest, CancellingTheAwaitingCoroutineEndsTheRequest) {
  Reply slow = ok_reply();
  slow.delay = 2s;
  TestHttpServer slow_server([&](const Request&) { return slow; });
  StalledListener stalled;

  const std::pair<const char*, std::string> cases[] = {
      {"waiting for the answer", slow_server.origin() + "/"},
      {"connecting", "http://127.0.0.1:" + std::to_string(stalled.port()) + "/"},
  };
  auto client = make_client();
  for (const auto& [name, url] : cases) {
    SCOPED_TRACE(name);
    asio::cancellation_signal signal;
    std::optional<Result<HttpResponse>> out;
    // detached drops an exception that escapes the coroutine, so cancellation reported by throwing
    // would show up below as an empty out. The slot bound to the completion handler is how the
    // signal reaches the coroutine and the operation it is waiting for.
    asio::co_spawn(
        ctx_, [&]() -> asio::awaitable<void> { out.emplace(co_await client->get(url)); },
        asio::bind_cancellation_slot(signal.slot(), asio::detached));
    // The timer runs on the same context as the request, so emit() is called on the thread that
    // runs the coroutine; cancellation signals are not thread-safe.
    asio::steady_timer timer(ctx_, 100ms);
    // A coroutine started with co_spawn reacts only to terminal cancellation by default; a weaker
    // type would be filtered out and the request would run on.
    timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });

    const auto start = Clock::now();
    ctx_.restart();
    ctx_.run();
    const auto elapsed = Clock::now() - start;
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->ok());
    EXPECT_EQ(out->error(), "request cancelled");
    EXPECT_EQ(out->kind(), ErrorKind::Cancelled);
    EXPECT_LT(elapsed, 1500ms);
  }
}

TEST_F(HttpClientTest, DestroyingTheIoContextMidRequestIsSafe) {
  Reply slow = ok_reply();
  slow.delay = 2s;
  TestHttpServer slow_server([&](const Request&) { return slow; });
  // A separate context, because the fixture's ctx_ is a member and could not be destroyed in the
  // middle of the test.
  auto ctx = std::make_unique<asio::io_context>();
  auto created = HttpClient::create(ctx->get_executor());
  ASSERT_TRUE(created.ok()) << created.error();
  auto client = std::move(created).value();
  bool completed = false;
  // The coroutine refers to client, slow_server and completed. They all outlive the context, which
  // destroys the suspended coroutine.
  asio::co_spawn(
      *ctx,
      [&]() -> asio::awaitable<void> {
        auto result = co_await client->get(slow_server.origin() + "/");
        completed = true;
      },
      asio::detached);
  // Long enough to get the request under way and far shorter than the 2 s delay, so the context is
  // left with an unfinished operation.
  ctx->run_for(100ms);
  ctx.reset();  // abandons the request in flight
  // The client is released after its context is gone, so its destructor must not need the executor
  // to do any work.
  client.reset();
  // Destroying the context frees the suspended coroutine without resuming it, so the line after
  // co_await never runs.
  EXPECT_FALSE(completed);
}

// The cap is inclusive: exactly 1 MiB passes, 2 MiB fails. With a declared length the client can
// refuse from the header, while a chunked body announces no size and has to be counted as it
// arrives.
TEST_F(HttpClientTest, BodiesOverTheCapFail) {
  const std::string big(2 * kMiB, 'x');
  const std::string exact(1 * kMiB, 'y');
  struct Case {
    const char* name;
    // A reference, to avoid copying megabytes per case; big and exact are declared before the
    // table and outlive it.
    const std::string& body;
    bool chunked;
    bool ok;
  };
  const Case cases[] = {
      {"declared length over the cap", big, false, false},
      {"chunked over the cap", big, true, false},
      {"exactly the cap", exact, false, true},
  };
  auto client = make_client({.max_body_bytes = 1 * kMiB});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([&](const Request&) {
      Reply reply = ok_reply(c.body);
      reply.chunked = c.chunked;
      return reply;
    });
    auto result = run(client->get(server.origin() + "/big"));
    if (c.ok) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result->body.size(), c.body.size());
    } else {
      ASSERT_FALSE(result.ok());
      // The figure is the 1 * kMiB option written out in bytes.
      EXPECT_EQ(result.error(), "response body exceeds 1048576 bytes");
    }
  }
}

// Two conditions must both hold: the certificate chains to something the client trusts, and one of
// its names covers the host in the URL. Each failing case breaks just one of them, so the reason
// in the error shows which check refused.
TEST_F(HttpClientTest, TlsVerifiesThePeerAndItsName) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> sans;
    bool trust;
    std::string host;
    std::string expected_error;  // empty: success
    std::optional<std::string> expected_sni;
  };
  const Case cases[] = {
      {"trusted name", {"DNS:localhost"}, true, "localhost", "", "localhost"},
      {"untrusted certificate", {"DNS:localhost"}, false, "localhost",
       "certificate verify failed", {}},
      {"IP literal against a name-only certificate", {"DNS:localhost"}, true, "127.0.0.1",
       "IP address mismatch", {}},
      {"IP literal against an IP SAN", {"IP:127.0.0.1"}, true, "127.0.0.1", "", std::nullopt},
      {"other name", {"DNS:other.test"}, true, "localhost", "hostname mismatch", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cert = zelbra::testing::make_test_certificate(c.sans);
    TestHttpServer server([](const Request&) { return ok_reply("secure"); }, cert);
    HttpClientOptions options;
    if (c.trust) {
      // The server's own certificate serves as the extra CA. The file has to be written before the
      // client is created, since creation fails on a CA file that does not exist.
      options.extra_ca_file = zelbra::testing::write_text_file(dir.path(), "ca.pem", cert.cert_pem);
    }
    auto client = make_client(options);

    // The host placed in the URL is the name the client verifies, so the cases vary it while the
    // server stays on the same machine.
    auto result = run(client->get(server.origin(c.host) + "/"));

    if (c.expected_error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result->body, "secure");
      const auto seen = server.requests();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].tls_server_name, c.expected_sni);
    } else {
      ASSERT_FALSE(result.ok());
      // The error is checked in two parts, the peer it concerns and the reason, so text between
      // them may vary.
      EXPECT_NE(result.error().find("TLS handshake with https://" + c.host), std::string::npos)
          << result.error();
      EXPECT_NE(result.error().find(c.expected_error), std::string::npos) << result.error();
      // A refused handshake must end the exchange before the request, with its headers and path,
      // has been sent.
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

// Makes a request fail at each stage (connecting, TLS handshake, reading, waiting) with the same
// marker word in the URL's user info, query and fragment. Errors may name scheme, host and port,
// but nothing else from the URL.
TEST_F(HttpClientTest, FailuresAreClearAndNeverShowUrlSecrets) {
  Reply slow = ok_reply();
  slow.delay = 2s;
  TestHttpServer slow_server([&](const Request&) { return slow; });
  Reply hang_up;
  hang_up.close_without_answer = true;
  TestHttpServer hang_up_server([&](const Request&) { return hang_up; });
  Reply garbage;
  garbage.raw = "NOT HTTP AT ALL\r\n\r\n";
  TestHttpServer garbage_server([&](const Request&) { return garbage; });
  const auto tls_server_cert = zelbra::testing::make_test_certificate({"DNS:localhost"});
  TestHttpServer tls_server([](const Request&) { return ok_reply(); }, tls_server_cert);
  const auto refused_port = std::to_string(closed_loopback_port());

  const std::string secrets = "/p?token=SECRET&x=SECRET#SECRET";
  auto with_userinfo = [&](const std::string& origin) {
    const auto scheme_end = origin.find("://") + 3;
    return origin.substr(0, scheme_end) + "SECRET:SECRET@" + origin.substr(scheme_end) + secrets;
  };
  struct Case {
    const char* name;
    std::string url;
    std::string expected;
  };
  // The expected texts are beginnings. What follows the final colon comes from the system or the
  // TLS library and may differ between machines. The TLS case fails because neither client was
  // told to trust the test certificate.
  const Case cases[] = {
      {"connection refused", with_userinfo("http://127.0.0.1:" + refused_port),
       "could not connect to http://127.0.0.1:" + refused_port + ": "},
      {"closed without an answer", with_userinfo(hang_up_server.origin()),
       "could not read the response from " + hang_up_server.origin() +
           ": the connection closed without an answer"},
      {"not HTTP", with_userinfo(garbage_server.origin()),
       "could not read the response from " + garbage_server.origin() + ": "},
      {"time-out", with_userinfo(slow_server.origin()), "request timed out after 200 ms"},
      {"TLS", with_userinfo(tls_server.origin("localhost")),
       "TLS handshake with " + tls_server.origin("localhost") + " failed: "},
  };
  // Only the time-out case gets the short limit: under load a TLS handshake may take longer.
  auto short_client = make_client({.timeout = 200ms});
  auto client = make_client({.timeout = 10s});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Derived from the expected text, so a new time-out case picks the short limit and the
    // matching error kind by itself.
    const bool time_out_case = c.expected.starts_with("request timed out");
    auto result = run((time_out_case ? short_client : client)->get(c.url));
    ASSERT_FALSE(result.ok());
    // rfind with position 0 can only match at the very start, so this is a prefix test.
    EXPECT_EQ(result.error().rfind(c.expected, 0), 0u) << result.error();
    EXPECT_EQ(result.error().find("SECRET"), std::string::npos) << result.error();
    EXPECT_EQ(result.kind(), time_out_case ? ErrorKind::TimedOut : ErrorKind::Other);
  }
}

// These errors all have the kind Malformed, which lets a caller tell a bad address from a network
// failure.
TEST_F(HttpClientTest, BadUrlsFailBeforeAnyNetworkUse) {
  // 99999 is above the largest port, 65535, and 0 is refused although it fits the range. In
  // ex%41mple.com the escape stands for the letter A; the host is refused rather than decoded. The
  // mailto address parses as a URL, so it fails on its scheme and not as invalid.
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://x", "unsupported URL scheme \"ftp\" (expected http or https)"},
      {"not a url", "invalid URL"},
      {"", "invalid URL"},
      {"http://", "URL has no host"},
      {"https:///path", "URL has no host"},
      {"mailto:someone@example.com", "unsupported URL scheme \"mailto\" (expected http or https)"},
      {"http://127.0.0.1:99999/", "invalid port in URL"},
      {"http://127.0.0.1:0/", "invalid port in URL"},
      {"http://ex%41mple.com/", "URL host must not be percent-encoded"},
  };
  auto client = make_client();
  for (const auto& [url, expected] : cases) {
    auto result = run(client->get(url));
    ASSERT_FALSE(result.ok()) << url;
    EXPECT_EQ(result.error(), expected) << url;
    EXPECT_EQ(result.kind(), ErrorKind::Malformed) << url;
  }
}

// A line break inside a header or the method would let a value add header lines of its own to the
// request. The client refuses the whole request instead of stripping the characters.
TEST_F(HttpClientTest, HeaderInjectionIsRejectedBeforeSending) {
  TestHttpServer server([](const Request&) { return ok_reply(); });
  const auto url = server.origin() + "/";
  struct Case {
    HttpRequest request;
    std::string expected;
  };
  // CR and LF are refused singly, not just as a pair. The NUL case passes a length of 3 because a
  // plain literal would end at the NUL. A lower-case host is caught as well, so the check for
  // reserved names ignores case, while the error repeats the caller's spelling. An invalid name is
  // not repeated in its error.
  const Case cases[] = {
      {{"GET", url, {{"X-A", "v\r\nX-Evil: 1"}}, ""}, "header \"X-A\" contains CR, LF or NUL"},
      {{"GET", url, {{"X-A", "v\nX-Evil: 1"}}, ""}, "header \"X-A\" contains CR, LF or NUL"},
      {{"GET", url, {{"X-A", "v\r"}}, ""}, "header \"X-A\" contains CR, LF or NUL"},
      {{"GET", url, {{"X-A", std::string("v\0w", 3)}}, ""},
       "header \"X-A\" contains CR, LF or NUL"},
      {{"GET", url, {{"X-A\r\nX-Evil", "1"}}, ""}, "invalid HTTP header name"},
      {{"GET", url, {{"", "1"}}, ""}, "invalid HTTP header name"},
      {{"GET", url, {{"Content-Length", "5"}}, ""},
       "header \"Content-Length\" is set by the HTTP client"},
      {{"GET", url, {{"host", "evil"}}, ""}, "header \"host\" is set by the HTTP client"},
      {{"GET", url, {{"Proxy-Authorization", "Basic eA=="}}, ""},
       "header \"Proxy-Authorization\" is set by the HTTP client"},
      {{"GET / HTTP/1.1\r\nX-Evil: 1\r\n", url, {}, ""}, "invalid HTTP method"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    auto result = run(client->send(c.request));
    ASSERT_FALSE(result.ok()) << c.expected;
    EXPECT_EQ(result.error(), c.expected);
  }
  EXPECT_TRUE(server.requests().empty());
}

// Bad options surface when the client is created, not at the first request. Both time limits have
// to be greater than zero, so zero cannot be used to mean "no limit".
TEST_F(HttpClientTest, CreateRejectsUnusableOptions) {
  TempDir dir;
  const auto not_pem = zelbra::testing::write_text_file(dir.path(), "not.pem", "just text\n");
  const auto missing = dir.path() / "missing.pem";
  struct Case {
    const char* name;
    HttpClientOptions options;
    std::string expected_start;
  };
  const Case cases[] = {
      {"missing CA file", {.extra_ca_file = missing},
       "CA file \"" + missing.string() + "\" does not exist or is not a file"},
      {"CA file without certificates", {.extra_ca_file = not_pem},
       "could not load CA file \"" + not_pem.string() + "\": "},
      {"zero timeout", {.timeout = 0ms}, "HTTP timeout must be positive"},
      {"negative connect timeout", {.connect_timeout = -1ms},
       "HTTP connect timeout must be positive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = HttpClient::create(ctx_.get_executor(), c.options);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().rfind(c.expected_start, 0), 0u) << created.error();
  }

  // One request's own limits are held to the same rules, before anything is sent.
  TestHttpServer server([](const Request&) { return ok_reply(); });
  auto client = make_client();
  // The second entry has a valid timeout, so the error can only come from the connect limit.
  const std::pair<HttpLimits, const char*> limits[] = {
      {{.timeout = 0ms}, "HTTP timeout must be positive"},
      {{.timeout = 1s, .connect_timeout = 0ms}, "HTTP connect timeout must be positive"},
  };
  for (const auto& [request_limits, expected] : limits) {
    auto result = run(client->send(HttpRequest{.method = "GET", .url = server.origin() + "/", .limits = request_limits}));
    ASSERT_FALSE(result.ok()) << expected;
    EXPECT_EQ(result.error(), expected);
  }
  EXPECT_TRUE(server.requests().empty());
}

// Loading the CA certificates is slow, so clients that trust the same certificates
// share one context; only an extra CA file makes a context of its own.
TEST_F(HttpClientTest, ClientsShareOneTlsContext) {
  // Makes sure the shared context exists before the count is taken; otherwise the first client in
  // the loop could be the one that builds it.
  auto shared = ClientTls::system();
  ASSERT_TRUE(shared.ok()) << shared.error();
  // A baseline rather than an expected number, because other tests in the same process may have
  // built contexts already.
  const auto built = ClientTls::built();
  // The clients differ in their timeout, which must not matter for sharing, and each is dropped at
  // once.
  for (int i = 0; i < 3; ++i) make_client({.timeout = std::chrono::seconds(1 + i)});
  EXPECT_EQ(ClientTls::system()->get(), shared->get());
  EXPECT_EQ(ClientTls::built(), built);

  TempDir dir;
  const auto cert = zelbra::testing::make_test_certificate({"DNS:localhost"});
  make_client({.extra_ca_file = zelbra::testing::write_text_file(dir.path(), "ca.pem", cert.cert_pem)});
  // Exactly one more than the baseline: the extra CA file gave this client its own context.
  EXPECT_EQ(ClientTls::built(), built + 1);
}

}  // namespace
}  // namespace zelbra::net
