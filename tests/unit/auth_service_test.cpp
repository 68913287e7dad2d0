/*
 * Checks how AuthService obtains, refreshes, stores and drops tokens, by running it against a
 * scripted identity server on loopback with a clock, keychain and event log the test controls.
 * Parsing, profile mapping and clock conversion come first, as plain tables of cases. For the
 * rest, a test scripts a reply, signs in, moves the clock and awaits one coroutine with run, or
 * several at once with start and run_all. It then compares the result with what the server
 * recorded and what is left in the keychain and the last_user file. Scripts must be in place
 * before the operation that needs them, and the session lives in the service object, so replacing
 * the service comes before signing in.
 */
#include "auth/auth_service.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "support/event_log.hpp"
#include "support/fake_secret_store.hpp"
#include "support/logging_fixture.hpp"
#include "support/test_http_server.hpp"
#include "util/strict_json.hpp"

namespace zelbra::auth {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeSecretStore;
using testing::Reply;
using testing::Request;
using testing::TestHttpServer;

// Every token and code in these tests carries this marker; redaction keeps at most
// 8 characters, so the marker showing up anywhere means a secret leaked whole.
constexpr std::string_view kSecretMarker = "secret-";
// The part of a log line between level and message. Its leading space, colon and trailing space
// belong to it, since warn joins the pieces without adding separators.
constexpr std::string_view kAuthTarget = " zelbra_desktop_lib::auth: ";
// Returned by the call that finds the refresh token rejected for good. RestoreSession also
// compares against it to decide whether an event is due.
constexpr std::string_view kExpired = "sesja wygasła — wymagane ponowne logowanie";
// A fixed instant that lifetimes are counted from: after a sign-in here for 300 seconds, kStart +
// 240 means 60 seconds left.
constexpr std::uint64_t kStart = 1'700'000'000;
// Service name and account of the keychain item. The account contains the preferred username, so a
// session for "ewa" gets an item of its own beside this one.
const FakeSecretStore::Key kOlaItem{"app.zelbra.desktop", "refresh_token:ola"};

// Builds a fragment to look for in captured lines. Where the text after "error=" is not fixed by
// the test, callers stop the message there.
std::string warn(std::string_view message) { return fmt::format(" WARN{}{}", kAuthTarget, message); }

// The body is sent as it stands, whatever the content type says, so cases can pass "<html>" or an
// empty string to get an unreadable answer.
Reply json_reply(unsigned status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

// Doubled braces are fmt's escape for one brace; the closing one is added last, after the optional
// field. Values are not JSON-escaped, so they must hold no quotes or backslashes. Without
// `refresh` the key is left out altogether, not sent as null.
Reply tokens_reply(std::string_view access, std::uint64_t expires_in, std::optional<std::string_view> refresh) {
  std::string body = fmt::format(R"({{"access_token":"{}","expires_in":{},"token_type":"Bearer")", access, expires_in);
  if (refresh) body += fmt::format(R"(,"refresh_token":"{}")", *refresh);
  body += "}";
  return json_reply(200, body);
}

// The size check has to come first: for a text shorter than the suffix the subtraction would wrap
// around and substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The identity server's token, userinfo and logout endpoints on loopback, each
// answered by the test's script, with a clock the test moves and a fake keychain.
class AuthServiceTest : public ::testing::Test {
 public:
  // The server must exist before the service, because the base URL contains the port it listens
  // on.
  void SetUp() override {
    server_ = std::make_unique<TestHttpServer>([this](const Request& request) { return answer(request); });
    service = make_service(server_->origin());
  }

  // Runs after each test of this fixture, so they all check redaction without asserting it
  // themselves. A token cut to 8 characters passes: "rt-secret-0" becomes "rt-secre", which no
  // longer contains the marker.
  void TearDown() override {
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(line.find(kSecretMarker), std::string::npos) << "a secret reached the log: " << line;
    }
  }

  // Each call gives a service without a session but with the fixture's store, events and clock, so
  // a new service still finds what an earlier one left in the keychain. The hooks point into the
  // fixture, so a service must not be used after the fixture is gone.
  std::shared_ptr<AuthService> make_service(std::string base_url) {
    // Far above the longest scripted delay of 300 ms, so a slow reply is still a reply and not a
    // timeout.
    auto http = net::HttpClient::create(ctx.get_executor(), {.timeout = 10s});
    if (!http) throw std::runtime_error(http.error());
    AuthServiceHooks hooks;
    hooks.events = events.bus;
    hooks.bring_main_window_forward = [this] { ++windows_brought_forward; };
    // Evaluated on each call, so a test can move or break the clock after the service has been
    // built.
    hooks.now_seconds = [this]() -> Result<std::uint64_t> {
      if (clock_broken) return fail("system clock before UNIX_EPOCH");
      return now.load();
    };
    return std::make_shared<AuthService>(IdentitySettings{std::move(base_url), "zelbra", "zelbra-desktop"},
                                         std::move(*http), store, pool, std::move(hooks));
  }

  // Matches the whole target, so a wrong realm or an added query string counts as unscripted. The
  // lock is held while the script runs; a script that called script_token or its siblings would
  // deadlock on it.
  Reply answer(const Request& request) {
    std::lock_guard lock(script_mutex_);
    const std::string prefix = "/realms/zelbra/protocol/openid-connect/";
    if (request.target == prefix + "token" && token_reply) return token_reply(request);
    if (request.target == prefix + "userinfo" && userinfo_reply) return userinfo_reply(request);
    if (request.target == prefix + "logout" && logout_reply) return logout_reply(request);
    // No test scripts this status, so a 599 in an error message points to an endpoint that was
    // called without a script.
    return json_reply(599, "unscripted");
  }

  // Replaces the previous script; requests that reach answer from now on get the new one.
  void script_token(std::function<Reply(const Request&)> reply) {
    std::lock_guard lock(script_mutex_);
    token_reply = std::move(reply);
  }
  // Repeats the same reply, delay included, for as long as the script stays. It takes no lock
  // itself, because the overload it calls locks the same non-recursive mutex.
  void script_token(Reply reply) {
    script_token([reply](const Request&) { return reply; });
  }
  void script_userinfo(Reply reply) {
    std::lock_guard lock(script_mutex_);
    userinfo_reply = [reply](const Request&) { return reply; };
  }
  void script_logout(Reply reply) {
    std::lock_guard lock(script_mutex_);
    logout_reply = [reply](const Request&) { return reply; };
  }

  // TEST_F bodies are subclasses of the fixture and cannot reach the private server_, hence these
  // two accessors.
  std::string service_base_url() const { return server_->origin(); }
  bool server_requests_empty() const { return server_->requests().empty(); }

  // The server's record is not cleared between the rounds of a loop, so tests that loop take the
  // size before the call and compare the difference.
  std::vector<Request> requests_to(std::string_view endpoint) const {
    std::vector<Request> out;
    for (auto& request : server_->requests()) {
      if (ends_with(request.target, fmt::format("/openid-connect/{}", endpoint))) out.push_back(request);
    }
    return out;
  }

  // Starts the operation now; its result is there once the io_context has run.
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> task) {
    // Shared by the coroutine and the caller, because the value is read after the coroutine's
    // frame has been destroyed. It stays empty if the operation threw or never finished.
    auto out = std::make_shared<std::optional<T>>();
    // co_spawn keeps the function object alive until its coroutine ends, so the captures stay
    // valid across suspensions. The lambda is mutable because task is moved from.
    asio::co_spawn(
        ctx, [out, task = std::move(task)]() mutable -> asio::awaitable<void> { out->emplace(co_await std::move(task)); },
        [](std::exception_ptr e) {
          // Rethrown from the completion handler, the exception leaves ctx.run() and so reaches
          // the test body, where gtest reports it as a failure.
          if (e) std::rethrow_exception(e);
        });
    return out;
  }

  // run() returns when the io_context has no work left and leaves it stopped. Without restart() a
  // second call would return at once and run nothing.
  void run_all() {
    ctx.restart();
    ctx.run();
  }

  // A Result that holds an error still counts as completed; the test inspects it. The throw is for
  // an operation that was still waiting when the io_context ran out of work.
  template <class T>
  T run(asio::awaitable<T> task) {
    auto out = start(std::move(task));
    run_all();
    if (!*out) throw std::runtime_error("the operation did not complete");
    // The first dereference goes through the shared pointer, the second through the optional.
    return std::move(**out);
  }

  // Signs "ola" in as the interactive flow would, with the clock at kStart.
  void sign_in(std::string access = "at-secret-0", std::string refresh = "rt-secret-0", std::uint64_t expires_in = 300) {
    // The expiry counts from the value of `now` at this moment, which sign_in does not set itself.
    // Tests that move the clock in a loop therefore put it back to kStart before signing in again.
    AuthUser user;
    // Different from the preferred username, so a mix-up would show: the keychain item and
    // last_user are expected to carry "ola", not this id.
    user.id = "sub-ola";
    user.preferred_username = "ola";
    auto done = run(service->establish_session(TokenResponse{access, expires_in, refresh}, user));
    ASSERT_TRUE(done.ok()) << done.error();
    ASSERT_TRUE(service->signed_in_for_tests());
  }

  // Holds the bare preferred username. It survives an expired session but not a sign-out, and the
  // tests check both.
  fs::path last_user_file() const { return config_dir / "last_user"; }
  // A non-empty directory where "last_user" belongs: reading, writing and removing it fail.
  void block_last_user() { fs::create_directories(config_dir / "last_user" / "inside"); }

  // Declared first, so it is recording before the other members are built and is destroyed after
  // them.
  log::Capture capture;
  asio::io_context ctx;
  BlockingPool pool{1};
  testing::LoggingTempDir tmp;
  // Default initialisers run in declaration order: this needs tmp above it, and store below needs
  // both this and secrets. Reordering these members would use one before it is constructed.
  fs::path config_dir = tmp.path() / "config";
  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  std::shared_ptr<IdentityStore> store = std::make_shared<IdentityStore>(secrets, fixed_config_dir(config_dir));
  // Moves only when a test assigns it. Real delays, such as a reply held back for 100 ms, use up
  // none of a token's lifetime.
  std::atomic<std::uint64_t> now{kStart};
  std::atomic<bool> clock_broken{false};
  testing::EventLog events;
  int windows_brought_forward = 0;
  std::shared_ptr<AuthService> service;

 private:
  // Guards the three scripts below, which the test replaces and answer reads.
  std::mutex script_mutex_;
  std::function<Reply(const Request&)> token_reply;
  std::function<Reply(const Request&)> userinfo_reply;
  std::function<Reply(const Request&)> logout_reply;
  // The last member and so the first destroyed: its handler calls answer, which needs the mutex
  // and the scripts above to exist until the server is gone.
  std::unique_ptr<TestHttpServer> server_;
};

// --- pure readers and mapping ---------------------------------------------------

TEST(TokenResponseParsing, RequiredFieldsTypesAndUnknownKeys) {
  struct Case {
    const char* body;
    std::optional<TokenResponse> expected;
    std::string error;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value and must come through exactly, which
  // a reader going through a double or a signed integer would not manage. A null refresh_token
  // reads the same as an absent one, unknown keys such as "scope" are ignored, and a repeated key
  // is an error instead of the last one winning.
  const Case cases[] = {
      {R"({"access_token":"a","expires_in":300,"refresh_token":"r","scope":"openid"})", TokenResponse{"a", 300, "r"}, ""},
      {R"({"access_token":"a","expires_in":0})", TokenResponse{"a", 0, std::nullopt}, ""},
      {R"({"access_token":"a","expires_in":18446744073709551615,"refresh_token":null})",
       TokenResponse{"a", 18446744073709551615ull, std::nullopt}, ""},
      {R"({"expires_in":300,"refresh_token":"r"})", std::nullopt, "missing field `access_token`"},
      {R"({"access_token":"a"})", std::nullopt, "missing field `expires_in`"},
      {R"({"access_token":"a","expires_in":-1})", std::nullopt, "invalid type for `expires_in`: expected an unsigned integer"},
      {R"({"access_token":"a","expires_in":30.5})", std::nullopt, "invalid type for `expires_in`: expected an unsigned integer"},
      {R"({"access_token":"a","expires_in":"300"})", std::nullopt, "invalid type for `expires_in`: expected an unsigned integer"},
      {R"({"access_token":7,"expires_in":300})", std::nullopt, "invalid type for `access_token`: expected a string"},
      {R"({"access_token":"a","expires_in":300,"refresh_token":5})", std::nullopt,
       "invalid type for `refresh_token`: expected a string"},
      {R"({"access_token":"a","access_token":"b","expires_in":300})", std::nullopt, "duplicate field `access_token`"},
      {R"(["access_token"])", std::nullopt, "expected a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = parse_token_response(c.body);
    // A case without an expected value must fail with exactly the given text.
    if (c.expected) {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_EQ(parsed->access_token, c.expected->access_token);
      EXPECT_EQ(parsed->expires_in, c.expected->expires_in);
      EXPECT_EQ(parsed->refresh_token, c.expected->refresh_token);
    } else {
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
  // Only the failure is checked here, not its wording.
  EXPECT_FALSE(parse_token_response("not json").ok());
}

TEST(UserInfoMapping, FallbacksAndRecordLayout) {
  struct Case {
    const char* body;
    const char* record;  // the user record as the pages receive it
  };
  // A missing name falls back to the preferred username, and that falls back to sub: "u2" has
  // neither and shows "u2" for both, while "u3" shows "kuba". With sub missing too, they end up as
  // empty strings. Null counts as missing.
  const Case cases[] = {
      {R"({"sub":"u1","email":"ola@example.test","name":"Ola N","preferred_username":"ola","tenant_id":"t1",
           "realm_access":{"roles":["student","x"]},"tenant_memberships":[{"tid":"t1","sub":"szkola"}],"extra":1})",
       R"({"id":"u1","name":"Ola N","email":"ola@example.test","tenantId":"t1","roles":["student","x"],)"
       R"("preferredUsername":"ola","subdomain":"szkola"})"},
      {R"({"sub":"u2","tenant_memberships":[{"tid":"t1","sub":"a"}]})",
       R"({"id":"u2","name":"u2","email":"","tenantId":"","roles":[],"preferredUsername":"u2","subdomain":"a"})"},
      {R"({"sub":"u3","preferred_username":"kuba","realm_access":{},"tenant_memberships":[{"sub":"a"}]})",
       R"({"id":"u3","name":"kuba","email":"","tenantId":"","roles":[],"preferredUsername":"kuba","subdomain":"a"})"},
      {R"({"name":null,"email":null,"tenant_memberships":[{"sub":"a"}]})",
       R"({"id":"","name":"","email":"","tenantId":"","roles":[],"preferredUsername":"","subdomain":"a"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto info = parse_user_info(c.body);
    ASSERT_TRUE(info.ok()) << info.error();
    // Compared as serialized text, so the order of the keys and their spelling, such as tenantId,
    // are part of what is checked.
    EXPECT_EQ(json::serialize(to_json(to_auth_user(*info))), c.record);
  }
}

TEST(UserInfoMapping, MalformedBodiesNameTheField) {
  // Errors give the path to the bad value, with array positions counted from 0: the second
  // membership's tid is `tenant_memberships[1].tid`. The last body is valid JSON but a string, not
  // an object.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"sub":1})", "invalid type for `sub`: expected a string"},
      {R"({"realm_access":{"roles":"admin"}})", "invalid type for `realm_access.roles`: expected an array of strings"},
      {R"({"realm_access":{"roles":["a",2]}})", "invalid type for `realm_access.roles`: expected an array of strings"},
      {R"({"tenant_memberships":{"tid":"t1"}})", "invalid type for `tenant_memberships`: expected an array"},
      {R"({"tenant_memberships":[{"tid":"t1"},{"tid":3}]})", "invalid type for `tenant_memberships[1].tid`: expected a string"},
      {R"({"sub":"a","sub":"b"})", "duplicate field `sub`"},
      {R"("u1")", "expected a JSON object"},
  };
  for (const auto& [body, error] : cases) {
    SCOPED_TRACE(body);
    auto info = parse_user_info(body);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error(), error);
  }
}

TEST(UserInfoMapping, SubdomainChoice) {
  struct Case {
    const char* name;
    std::optional<std::string> tenant_id;
    std::vector<TenantMembership> memberships;
    std::optional<std::string> subdomain;
  };
  // The first membership whose tid equals the tenant id decides, even when its sub is empty or
  // absent; then there is no subdomain and "b" from the other membership is not used instead.
  // Without a match, a sole membership is taken: tenant "t5" with only {"t9", "x"} gives "x". Two
  // or more without a match give none.
  const Case cases[] = {
      {"tenant id picks its membership", "t1", {{"t2", "b"}, {"t1", "a"}}, "a"},
      {"first of equal tids wins", "t1", {{"t1", "first"}, {"t1", "second"}}, "first"},
      {"no tenant id, exactly one membership", std::nullopt, {{"t9", "x"}}, "x"},
      {"empty tenant id, exactly one membership", "", {{"t9", "x"}}, "x"},
      {"tenant id without a match, one membership", "t5", {{"t9", "x"}}, "x"},
      {"two memberships, no match", "t5", {{"t1", "a"}, {"t2", "b"}}, std::nullopt},
      {"two memberships, no tenant id", std::nullopt, {{"t1", "a"}, {"t2", "b"}}, std::nullopt},
      {"matched membership with an empty sub", "t1", {{"t1", ""}, {"t2", "b"}}, std::nullopt},
      {"matched membership without sub", "t1", {{"t1", std::nullopt}}, std::nullopt},
      {"no memberships", "t1", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so a warning logged for an earlier one cannot satisfy this
    // one.
    log::Capture capture;
    UserInfo info;
    info.sub = "u";
    info.tenant_id = c.tenant_id;
    info.tenant_memberships = c.memberships;
    EXPECT_EQ(to_auth_user(info).subdomain, c.subdomain);
    const std::string line = fmt::format("{} memberships={}",
                                         warn("userinfo bez subdomeny - akcje otworza ekran wyboru tenanta"),
                                         c.memberships.size());
    // Checks both directions: the warning must be there when no subdomain was found and must be
    // absent when one was.
    EXPECT_EQ(capture.contains(line), !c.subdomain.has_value()) << line;
  }
}

TEST(Clock, BeforeTheEpochIsAnError) {
  using std::chrono::system_clock;
  // Part seconds are cut off, so 1.5 s gives 1. The epoch itself is valid and gives 0; a time
  // before it has no unsigned value and is an error.
  EXPECT_EQ(*seconds_since_epoch(system_clock::time_point{} + 1500ms), 1u);
  EXPECT_EQ(*seconds_since_epoch(system_clock::time_point{}), 0u);
  auto before = seconds_since_epoch(system_clock::time_point{} - 1s);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error(), "system clock before UNIX_EPOCH");
}

// --- access tokens and refresh ---------------------------------------------------

TEST_F(AuthServiceTest, TokenWithMoreThanSixtySecondsLeftIsHandedOutAsIs) {
  struct Case {
    std::int64_t seconds_left;
    bool refreshed;
  };
  // The boundary lies between 61 and 60: exactly 60 seconds left already refreshes. Zero and
  // negative values stand for a token that has run out.
  const Case cases[] = {{300, false}, {61, false}, {60, true}, {1, true}, {0, true}, {-500, true}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds_left);
    const std::string old_access = fmt::format("at-secret-old-{}", round);
    const std::string new_access = fmt::format("at-secret-new-{}", round);
    // The increment sits in the last of the three uses, so all names of a round share one number.
    // New names each round keep a token left over from an earlier round from passing as this
    // one's.
    const std::string new_refresh = fmt::format("rt-secret-new-{}", round++);
    now = kStart;
    sign_in(old_access, "rt-secret-0", 300);
    script_token(tokens_reply(new_access, 300, new_refresh));
    const std::size_t before = requests_to("token").size();
    // The token expires at kStart + 300, so 61 seconds left puts the clock at kStart + 239. For
    // -500 the unsigned arithmetic wraps and still gives the right value, kStart + 800.
    now = kStart + 300 - c.seconds_left;

    auto token = run(service->get_access_token());
    ASSERT_TRUE(token.ok()) << token.error();
    EXPECT_EQ(*token, c.refreshed ? new_access : old_access);
    EXPECT_EQ(requests_to("token").size() - before, c.refreshed ? 1u : 0u);
    // The refreshed token is good for its own lifetime from now on.
    EXPECT_EQ(*run(service->get_access_token()), c.refreshed ? new_access : old_access);
    EXPECT_EQ(requests_to("token").size() - before, c.refreshed ? 1u : 0u);
  }
}

TEST_F(AuthServiceTest, TenConcurrentCallersShareOneRefresh) {
  sign_in();
  Reply slow = tokens_reply("at-secret-1", 300, "rt-secret-1");
  // Holds the first refresh open long enough for the other nine calls to arrive while it is still
  // in flight.
  slow.delay = 100ms;
  script_token(slow);
  now = kStart + 300;

  std::vector<std::shared_ptr<std::optional<Result<std::string>>>> calls;
  // Nothing runs until run_all, so all ten calls are pending together and interleave on one
  // io_context.
  for (int i = 0; i < 10; ++i) calls.push_back(start(service->get_access_token()));
  run_all();
  for (auto& call : calls) {
    ASSERT_TRUE(call->has_value());
    const auto& token = **call;
    ASSERT_TRUE(token.ok()) << token.error();
    EXPECT_EQ(*token, "at-secret-1");
  }
  EXPECT_EQ(requests_to("token").size(), 1u);
}

TEST_F(AuthServiceTest, RefreshSendsTheFormAndStoresTheRotatedToken) {
  sign_in();
  script_token(tokens_reply("at-secret-1", 300, "rt-secret-1"));
  now = kStart + 240;
  ASSERT_EQ(*run(service->get_access_token()), "at-secret-1");
  EXPECT_EQ(secrets->items[kOlaItem], "rt-secret-1");

  script_token(tokens_reply("at-secret-2", 300, "rt-secret-2"));
  // The second token was obtained at kStart + 240 for 300 seconds, so it expires at kStart + 540
  // and again has exactly 60 seconds left here.
  now = kStart + 480;
  ASSERT_EQ(*run(service->get_access_token()), "at-secret-2");
  EXPECT_EQ(secrets->items[kOlaItem], "rt-secret-2");

  auto sent = requests_to("token");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].body, "grant_type=refresh_token&refresh_token=rt-secret-0&client_id=zelbra-desktop");
  // The second refresh uses the token the first one handed back.
  EXPECT_EQ(sent[1].body, "grant_type=refresh_token&refresh_token=rt-secret-1&client_id=zelbra-desktop");
}

TEST_F(AuthServiceTest, KeychainFailureOnRotationKeepsTheOldTokens) {
  sign_in();
  script_token(tokens_reply("at-secret-1", 300, "rt-secret-1"));
  // Set after sign_in, which has to write the first token. The server will hand out rt-secret-1,
  // but the keychain cannot take it.
  secrets->write_failure = "keyring is locked";
  now = kStart + 290;
  auto token = run(service->get_access_token());
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(), "failed to write refresh token to keychain: keyring is locked");
  EXPECT_TRUE(service->signed_in_for_tests());

  secrets->write_failure.reset();
  ASSERT_EQ(*run(service->get_access_token()), "at-secret-1");
  auto sent = requests_to("token");
  ASSERT_EQ(sent.size(), 2u);
  // The retry sends the old refresh token, which shows that the new one was not adopted in memory
  // when storing it failed.
  EXPECT_NE(sent[1].body.find("refresh_token=rt-secret-0&"), std::string::npos) << sent[1].body;
}

TEST_F(AuthServiceTest, RejectedRefreshEndsTheSession) {
  // A 400 ends the session when its error code is invalid_grant or invalid_token; a 401 does so
  // whatever its body, even an empty one. TransientRefreshFailuresKeepTheSession holds the
  // counterparts: a 400 with another code, and a 503 that merely mentions invalid_grant.
  const std::pair<unsigned, std::string> rejections[] = {
      {400, R"({"error":"invalid_grant","error_description":"Token is not active"})"},
      {400, R"({"error":"invalid_token"})"},
      {401, R"({"error":"unauthorized_client"})"},
      {401, ""},
  };
  for (const auto& [status, body] : rejections) {
    SCOPED_TRACE(fmt::format("{} {}", status, body));
    events.clear();
    windows_brought_forward = 0;
    now = kStart;
    sign_in();
    ASSERT_TRUE(fs::exists(last_user_file()));
    script_token(json_reply(status, body));
    now = kStart + 400;
    log::Capture lines;

    auto token = run(service->get_access_token());
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error(), kExpired);
    EXPECT_FALSE(service->signed_in_for_tests());
    EXPECT_EQ(secrets->items.count(kOlaItem), 0u);
    // Comparing the whole list also rules out a second event. The payload is JSON text, hence the
    // quotes inside the string.
    EXPECT_EQ(events.entries(), (std::vector<testing::EventLog::Entry>{{"auth:reauth_required", "\"session_expired\""}}));
    EXPECT_EQ(windows_brought_forward, 1);
    EXPECT_TRUE(fs::exists(last_user_file())) << "last_user stays for the next sign-in";
    EXPECT_TRUE(lines.contains(
        warn(fmt::format("refresh token odrzucony trwale — czyszczę sesję i proszę o ponowne logowanie detail={}",
                         log::field("detail", fmt::format("{}: {}", status, body)).value))));
    // The expiry is reported once; from then on the service behaves as if nobody had signed in.
    EXPECT_EQ(run(service->get_access_token()).error(), "not authenticated");
  }
}

TEST_F(AuthServiceTest, SessionExpiredStepsThatFailAreLoggedAndTheRestStillRuns) {
  sign_in();
  script_token(json_reply(400, R"({"error":"invalid_grant"})"));
  // Locked only after sign_in has stored the token. The refresh still goes out, because it uses
  // the token held in memory, and it is the later removal from the keychain that fails.
  secrets->locked = true;
  now = kStart + 400;
  auto token = run(service->get_access_token());
  EXPECT_EQ(token.error(), kExpired);
  EXPECT_FALSE(service->signed_in_for_tests());
  EXPECT_TRUE(capture.contains(warn("nie udało się usunąć refresh tokenu z Keychain error=\"keyring is locked\"")));
  EXPECT_EQ(events.names(), (std::vector<std::string>{"auth:reauth_required"}));
  EXPECT_EQ(windows_brought_forward, 1);
}

TEST_F(AuthServiceTest, TransientRefreshFailuresKeepTheSession) {
  const std::string long_body(300, 'x');
  struct Case {
    const char* name;
    Reply reply;
    std::string error;
  };
  // An empty error stands for any message that starts with "failed to parse refresh: ". Bodies are
  // cut to 256 characters and an ellipsis, and an echoed refresh token to its first 8, so
  // "rt-secret-0" appears as "rt-secre…". A 200 without a refresh token is a failure here, and its
  // access token is not used.
  const Case cases[] = {
      {"400 with another error code", json_reply(400, R"({"error":"invalid_request"})"),
       R"(refresh endpoint returned 400: {"error":"invalid_request"})"},
      {"500 with a long body, cut", json_reply(500, long_body),
       "refresh endpoint returned 500: " + long_body.substr(0, 256) + "…"},
      {"503 naming invalid_grant is no rejection", json_reply(503, "invalid_grant"),
       "refresh endpoint returned 503: invalid_grant"},
      {"500 echoing the refresh token", json_reply(500, "bad token rt-secret-0 here"),
       "refresh endpoint returned 500: bad token rt-secre… here"},
      {"200 without a refresh token", tokens_reply("at-secret-9", 300, std::nullopt),
       "token response missing refresh_token"},
      {"200 without an access token", json_reply(200, R"({"expires_in":300,"refresh_token":"rt-secret-9"})"),
       "failed to parse refresh: missing field `access_token`"},
      {"200 that is not JSON", json_reply(200, "<html>"), ""},
  };
  // One sign-in serves all the cases, so each starts from what the previous failure left behind. A
  // case that ended the session would make the next one fail as well.
  sign_in();
  now = kStart + 400;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_token(c.reply);
    auto token = run(service->get_access_token());
    ASSERT_FALSE(token.ok());
    if (c.error.empty()) {
      // rfind with position 0 looks only at the start of the string, so this tests for a prefix
      // without searching the rest.
      EXPECT_EQ(token.error().rfind("failed to parse refresh: ", 0), 0u) << token.error();
    } else {
      EXPECT_EQ(token.error(), c.error);
    }
    EXPECT_EQ(token.error().find(kSecretMarker), std::string::npos);
    EXPECT_TRUE(service->signed_in_for_tests());
    EXPECT_EQ(secrets->items[kOlaItem], "rt-secret-0");
    EXPECT_TRUE(events.entries().empty());
  }
  // The next call tries again with the same refresh token and succeeds.
  script_token(tokens_reply("at-secret-1", 300, "rt-secret-1"));
  EXPECT_EQ(*run(service->get_access_token()), "at-secret-1");
  // Includes the failed attempts: the first refresh token stayed in use until a refresh succeeded.
  for (const auto& request : requests_to("token")) {
    EXPECT_NE(request.body.find("refresh_token=rt-secret-0&"), std::string::npos);
  }
}

TEST_F(AuthServiceTest, UnreachableTokenEndpointKeepsTheSession) {
  // Nothing listens on that port, so the connection is refused. The rest of the message comes from
  // the network layer, which is why only its prefix is compared.
  service = make_service(fmt::format("http://127.0.0.1:{}", testing::closed_loopback_port()));
  sign_in();
  now = kStart + 400;
  auto token = run(service->get_access_token());
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().rfind("refresh request failed: ", 0), 0u) << token.error();
  EXPECT_TRUE(service->signed_in_for_tests());
}

TEST_F(AuthServiceTest, NothingWithoutASession) {
  EXPECT_EQ(run(service->get_access_token()).error(), "not authenticated");
  EXPECT_EQ(run(service->current_user()).error(), "not authenticated");
  // Signing out without a session succeeds and, like the two calls above, sends nothing to the
  // server.
  EXPECT_TRUE(run(service->logout()).ok());
  EXPECT_TRUE(server_requests_empty());
}

TEST_F(AuthServiceTest, ClockFailureIsReported) {
  sign_in();
  // Broken only now, because sign_in needs the time to compute the expiry. Without a time the
  // service neither hands out the token nor drops the session.
  clock_broken = true;
  EXPECT_EQ(run(service->get_access_token()).error(), "system clock before UNIX_EPOCH");
  EXPECT_TRUE(service->signed_in_for_tests());

  AuthUser ewa;
  ewa.preferred_username = "ewa";
  auto established = run(service->establish_session(TokenResponse{"at-secret-1", 300, "rt-secret-1"}, ewa));
  EXPECT_EQ(established.error(), "system clock before UNIX_EPOCH");
  // The clock error must come before anything is stored; otherwise the keychain would hold a token
  // for a session that was never established.
  EXPECT_EQ(secrets->items.count({"app.zelbra.desktop", "refresh_token:ewa"}), 0u);
}

// --- races between a refresh and sign-out or a new sign-in ---------------------

TEST_F(AuthServiceTest, SignOutDuringARefreshIsNotUndone) {
  sign_in();
  Reply slow = tokens_reply("at-secret-1", 300, "rt-secret-1");
  // The refresh is answered after 300 ms and the sign-out below starts after 50 ms, so the new
  // tokens arrive when the session they belong to is already gone.
  slow.delay = 300ms;
  script_token(slow);
  script_logout(json_reply(204, ""));
  now = kStart + 400;

  auto token = start(service->get_access_token());
  // The fixture goes in as an argument: a coroutine lambda's captures die with it.
  auto logout = start([](AuthServiceTest* t) -> asio::awaitable<Result<void>> {
    asio::steady_timer wait(t->ctx, 50ms);
    co_await wait.async_wait(asio::use_awaitable);
    co_return co_await t->service->logout();
  }(this));
  run_all();
  ASSERT_TRUE(logout->has_value() && token->has_value());
  EXPECT_TRUE((*logout)->ok());
  // The waiting caller gets this error and not at-secret-1, and the keychain item must not come
  // back with the late answer.
  EXPECT_EQ((*token)->error(), "not authenticated");
  EXPECT_FALSE(service->signed_in_for_tests());
  EXPECT_EQ(secrets->items.count(kOlaItem), 0u);
}

TEST_F(AuthServiceTest, SignInDuringARefreshIsKept) {
  // Both outcomes of a late refresh are tried: new tokens must not replace ewa's session, and a
  // rejection must not end it.
  const Reply answers[] = {tokens_reply("at-secret-1", 300, "rt-secret-1"), json_reply(400, R"({"error":"invalid_grant"})")};
  // Taken by value, so the delay can be set on a copy while the array stays const.
  for (Reply slow : answers) {
    SCOPED_TRACE(slow.status);
    now = kStart;
    sign_in();
    slow.delay = 300ms;
    script_token(slow);
    now = kStart + 400;

    auto token = start(service->get_access_token());
    auto signin = start([](AuthServiceTest* t) -> asio::awaitable<Result<void>> {
      asio::steady_timer wait(t->ctx, 50ms);
      co_await wait.async_wait(asio::use_awaitable);
      AuthUser ewa;
      ewa.preferred_username = "ewa";
      // Named, not a temporary: g++ 12 mangles aggregate temporaries inside co_await.
      TokenResponse tokens{"at-secret-ewa", 300, "rt-secret-ewa"};
      co_return co_await t->service->establish_session(std::move(tokens), ewa);
    }(this));
    run_all();
    // The overtaken refresh only has to finish; which result its caller gets is left open.
    ASSERT_TRUE(signin->has_value() && token->has_value());
    ASSERT_TRUE((*signin)->ok());
    EXPECT_TRUE(service->signed_in_for_tests());
    // Ewa signed in at kStart + 400 and the clock has not moved since, so her token has its full
    // 300 seconds and is handed out without a refresh.
    EXPECT_EQ(*run(service->get_access_token()), "at-secret-ewa");
    EXPECT_EQ((secrets->items[{"app.zelbra.desktop", "refresh_token:ewa"}]), "rt-secret-ewa");
  }
}

// --- sign-in pieces ----------------------------------------------------------------

TEST_F(AuthServiceTest, EstablishSessionStoresTokenAndLastUser) {
  now = kStart;
  sign_in("at-secret-0", "rt-secret-0", 120);
  EXPECT_EQ(secrets->items[kOlaItem], "rt-secret-0");
  EXPECT_EQ(testing::read_file(last_user_file()), "ola");
  EXPECT_EQ(*run(service->get_access_token()), "at-secret-0");
  // With a lifetime of 120 seconds this leaves 61, the last second at which the token is still
  // handed out without a refresh.
  now = kStart + 59;
  EXPECT_EQ(*run(service->get_access_token()), "at-secret-0");
  EXPECT_TRUE(requests_to("token").empty());
}

TEST_F(AuthServiceTest, EstablishSessionFailures) {
  AuthUser ola;
  ola.preferred_username = "ola";
  {
    auto done = run(service->establish_session(TokenResponse{"at-secret-0", 300, std::nullopt}, ola));
    EXPECT_EQ(done.error(), "token response missing refresh_token");
    EXPECT_FALSE(service->signed_in_for_tests());
    EXPECT_TRUE(secrets->items.empty());
  }
  {
    // Opening the item and writing to it are separate steps with separate messages. Each block
    // clears its failure at the end so the next one meets only its own.
    secrets->open_failure = "bad name";
    auto done = run(service->establish_session(TokenResponse{"at-secret-0", 300, "rt-secret-0"}, ola));
    EXPECT_EQ(done.error(), "failed to open keychain entry for refresh token: bad name");
    EXPECT_FALSE(service->signed_in_for_tests());
    secrets->open_failure.reset();
  }
  {
    secrets->write_failure = "keyring is locked";
    auto done = run(service->establish_session(TokenResponse{"at-secret-0", 300, "rt-secret-0"}, ola));
    EXPECT_EQ(done.error(), "failed to write refresh token to keychain: keyring is locked");
    EXPECT_FALSE(service->signed_in_for_tests());
    // A failed keychain write must not leave a last_user file behind, naming a user whose token
    // was never stored.
    EXPECT_FALSE(fs::exists(last_user_file()));
    secrets->write_failure.reset();
  }
  {
    // Without the file the next start asks for a sign-in, but this one still counts.
    block_last_user();
    auto done = run(service->establish_session(TokenResponse{"at-secret-0", 300, "rt-secret-0"}, ola));
    EXPECT_TRUE(done.ok()) << done.error();
    EXPECT_TRUE(service->signed_in_for_tests());
    EXPECT_TRUE(capture.contains(
        warn("failed to persist last_preferred_username; silent refresh after restart will require fresh login error=")));
  }
}

TEST_F(AuthServiceTest, ExchangeCode) {
  script_token(tokens_reply("at-secret-1", 300, "rt-secret-1"));
  auto tokens = run(service->exchange_code("code-secret-1", "http://127.0.0.1:4567/zelbra-desktop/callback",
                                           "verifier-secret-1"));
  ASSERT_TRUE(tokens.ok()) << tokens.error();
  EXPECT_EQ(tokens->access_token, "at-secret-1");
  EXPECT_EQ(tokens->refresh_token, "rt-secret-1");
  EXPECT_EQ(tokens->expires_in, 300u);
  auto sent = requests_to("token");
  ASSERT_EQ(sent.size(), 1u);
  // The colon and slashes of the redirect URI are percent-encoded as %3A and %2F. The other values
  // contain no characters that need it. Comparing the whole body fixes the order of the fields
  // too.
  EXPECT_EQ(sent[0].body,
            "grant_type=authorization_code&code=code-secret-1"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4567%2Fzelbra-desktop%2Fcallback"
            "&client_id=zelbra-desktop&code_verifier=verifier-secret-1");

  struct Case {
    Reply reply;
    std::string error;  // a prefix when it ends in ": "
  };
  // An empty error marks the case that succeeds: exchange_code passes on an answer without a
  // refresh token, and it is establish_session that refuses it. The echoed code is cut to 8
  // characters, "code-sec…", and the 400-character body to 256.
  const Case cases[] = {
      {json_reply(400, R"({"error":"invalid_grant","code":"code-secret-1"})"),
       R"(token endpoint returned 400: {"error":"invalid_grant","code":"code-sec…"})"},
      {json_reply(502, std::string(400, 'y')), "token endpoint returned 502: " + std::string(256, 'y') + "…"},
      {json_reply(200, R"({"access_token":"at-secret-1"})"), "failed to parse token response: missing field `expires_in`"},
      {tokens_reply("at-secret-1", 300, std::nullopt), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    script_token(c.reply);
    auto result = run(service->exchange_code("code-secret-1", "http://127.0.0.1:4567/cb", "verifier-secret-1"));
    if (c.error.empty()) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_FALSE(result->refresh_token.has_value());
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.error);
    }
  }

  auto offline = make_service(fmt::format("http://127.0.0.1:{}", testing::closed_loopback_port()));
  auto failed = run(offline->exchange_code("code-secret-1", "http://127.0.0.1:4567/cb", "verifier-secret-1"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().rfind("token endpoint request failed: ", 0), 0u) << failed.error();
  EXPECT_EQ(failed.error().find(kSecretMarker), std::string::npos);
}

TEST_F(AuthServiceTest, CurrentUserUsesTheAccessTokenAndMapsTheProfile) {
  sign_in();
  script_userinfo(json_reply(200, R"({"sub":"u1","preferred_username":"ola","tenant_memberships":[{"tid":"t9","sub":"x"}]})"));
  auto user = run(service->current_user());
  ASSERT_TRUE(user.ok()) << user.error();
  EXPECT_EQ(user->preferred_username, "ola");
  // The profile has no tenant id, so the subdomain comes from its only membership.
  EXPECT_EQ(user->subdomain, "x");
  auto sent = requests_to("userinfo");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer at-secret-0");

  const std::pair<Reply, std::string> failures[] = {
      {json_reply(401, R"({"error":"invalid_token"})"), "userinfo returned status 401"},
      {json_reply(500, ""), "userinfo returned status 500"},
      {json_reply(200, R"({"sub":["u1"]})"), "failed to parse userinfo: invalid type for `sub`: expected a string"},
  };
  for (const auto& [reply, error] : failures) {
    SCOPED_TRACE(error);
    script_userinfo(reply);
    // fetch_user is given its token by the caller, so these failures do not depend on the
    // session's own token.
    EXPECT_EQ(run(service->fetch_user("at-secret-9")).error(), error);
  }
  // A 401 from userinfo does not end the session: only the refresh endpoint decides that.
  EXPECT_TRUE(service->signed_in_for_tests());

  auto offline = make_service(fmt::format("http://127.0.0.1:{}", testing::closed_loopback_port()));
  auto failed = run(offline->fetch_user("at-secret-9"));
  EXPECT_EQ(failed.error().rfind("userinfo request failed: ", 0), 0u) << failed.error();
}

// --- silent restore ------------------------------------------------------------------

TEST_F(AuthServiceTest, RestoreSession) {
  struct Case {
    const char* name;
    // Runs after the common reset in the loop and sets up only what its case needs.
    std::function<void(AuthServiceTest&)> arrange;
    // True: a session was restored; false: there was no token to restore from; none: the call must
    // fail with `error`.
    std::optional<bool> result;
    std::string error;
    bool signed_in;
    std::optional<std::string> keychain_after;
    // None means the file is not checked, for the case that puts a directory in its place.
    std::optional<std::string> last_user_after;
    std::string warning;
  };
  // last_user starts as "someone", and a successful refresh rewrites it to "ola", so an unchanged
  // file shows that a failure stopped before that step. A permanent rejection removes the keychain
  // item; the server error, the incomplete answer and the failed write leave rt-secret-0 for
  // another try.
  const Case cases[] = {
      {"nothing stored", [](AuthServiceTest&) {}, false, "", false, std::nullopt, "someone", ""},
      {"refreshed", [](AuthServiceTest& t) {
         t.secrets->items[kOlaItem] = "rt-secret-0";
         t.script_token(tokens_reply("at-secret-1", 300, "rt-secret-1"));
       },
       true, "", true, "rt-secret-1", "ola", ""},
      {"rejected", [](AuthServiceTest& t) {
         t.secrets->items[kOlaItem] = "rt-secret-0";
         t.script_token(json_reply(400, R"({"error":"invalid_grant"})"));
       },
       std::nullopt, std::string(kExpired), false, std::nullopt, "someone", ""},
      {"server error", [](AuthServiceTest& t) {
         t.secrets->items[kOlaItem] = "rt-secret-0";
         t.script_token(json_reply(500, "down"));
       },
       std::nullopt, "refresh endpoint returned 500: down", false, "rt-secret-0", "someone", ""},
      {"no refresh token in the answer", [](AuthServiceTest& t) {
         t.secrets->items[kOlaItem] = "rt-secret-0";
         t.script_token(tokens_reply("at-secret-1", 300, std::nullopt));
       },
       std::nullopt, "token response missing refresh_token", false, "rt-secret-0", "someone", ""},
      {"keychain locked", [](AuthServiceTest& t) { t.secrets->locked = true; }, std::nullopt, "keyring is locked", false,
       std::nullopt, "someone", ""},
      {"rotated token cannot be stored", [](AuthServiceTest& t) {
         t.secrets->items[kOlaItem] = "rt-secret-0";
         t.secrets->write_failure = "keyring is locked";
         t.script_token(tokens_reply("at-secret-1", 300, "rt-secret-1"));
       },
       std::nullopt, "failed to write refresh token to keychain: keyring is locked", false, "rt-secret-0", "someone", ""},
      {"last_user cannot be rewritten", [](AuthServiceTest& t) {
         t.secrets->items[kOlaItem] = "rt-secret-0";
         t.script_token(tokens_reply("at-secret-1", 300, "rt-secret-1"));
         // The file has to go first, since a directory cannot be created where a regular file of
         // that name exists.
         fs::remove(t.last_user_file());
         t.block_last_user();
       },
       true, "", true, "rt-secret-1", std::nullopt,
       "failed to refresh last_preferred_username file after silent refresh error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases leave locks, failures and even a directory in place of last_user behind, so everything
    // is reset, and the service is rebuilt to drop the previous session.
    secrets->items.clear();
    secrets->locked = false;
    secrets->write_failure.reset();
    fs::remove_all(config_dir);
    fs::create_directories(config_dir);
    testing::write_file(last_user_file(), "someone");
    events.clear();
    service = make_service(service_base_url());
    log::Capture lines;
    c.arrange(*this);

    auto restored = run(service->restore_session("ola"));
    if (c.result) {
      ASSERT_TRUE(restored.ok()) << restored.error();
      EXPECT_EQ(*restored, *c.result);
    } else {
      ASSERT_FALSE(restored.ok());
      EXPECT_EQ(restored.error(), c.error);
    }
    EXPECT_EQ(service->signed_in_for_tests(), c.signed_in);
    auto item = secrets->items.find(kOlaItem);
    EXPECT_EQ(item == secrets->items.end() ? std::nullopt : std::optional<std::string>(item->second), c.keychain_after);
    if (c.last_user_after) {
      EXPECT_EQ(testing::read_file(last_user_file()), *c.last_user_after);
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(lines.contains(warn(c.warning))) << c.warning;
    }
    // Only the permanent rejection asks the user to sign in again; the other failures are just
    // returned to the caller.
    EXPECT_EQ(events.entries().size(), c.error == kExpired ? 1u : 0u);
    if (c.signed_in) {
      EXPECT_EQ(*run(service->get_access_token()), "at-secret-1");
    }
  }
}

// --- sign-out -------------------------------------------------------------------------

TEST_F(AuthServiceTest, LogoutClearsLocalStateWhateverTheServerSays) {
  struct Case {
    const char* name;
    bool reachable;
    Reply reply;
  };
  // The reply of the unreachable case is never requested, so it can stay empty.
  const Case cases[] = {
      {"unreachable", false, {}},
      {"204", true, json_reply(204, "")},
      {"400", true, json_reply(400, R"({"error":"invalid_grant"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before sign_in, because the session belongs to the service object. The store is
    // shared, so the keychain and file checks below hold for either service.
    service = make_service(c.reachable ? service_base_url()
                                       : fmt::format("http://127.0.0.1:{}", testing::closed_loopback_port()));
    script_logout(c.reply);
    sign_in();
    const std::size_t before = requests_to("logout").size();
    log::Capture lines;

    auto out = run(service->logout());
    EXPECT_TRUE(out.ok()) << out.error();
    EXPECT_FALSE(service->signed_in_for_tests());
    EXPECT_EQ(secrets->items.count(kOlaItem), 0u);
    EXPECT_FALSE(fs::exists(last_user_file()));
    // A 400 is still an answer and brings no warning; only a request that could not be completed
    // does.
    EXPECT_EQ(lines.contains(warn("keycloak logout endpoint failed; clearing local state anyway err=")), !c.reachable);
    if (c.reachable) {
      auto sent = requests_to("logout");
      ASSERT_EQ(sent.size(), before + 1);
      EXPECT_EQ(sent.back().method, "POST");
      EXPECT_EQ(sent.back().body, "client_id=zelbra-desktop&refresh_token=rt-secret-0");
    }
  }
}

TEST_F(AuthServiceTest, LogoutReportsAKeychainFailureAfterClearingTheRest) {
  script_logout(json_reply(204, ""));
  sign_in();
  // Locked after sign_in, so it is the removal that fails. The error is returned, but the session
  // and last_user must be cleared all the same.
  secrets->locked = true;
  auto out = run(service->logout());
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), "logout: keyring is locked");
  EXPECT_FALSE(service->signed_in_for_tests());
  EXPECT_FALSE(fs::exists(last_user_file()));

  // Unlocked again because the second sign_in has to write its token.
  secrets->locked = false;
  sign_in();
  fs::remove(last_user_file());
  block_last_user();
  // Unlike the keychain failure above, a last_user file that cannot be removed is only logged, and
  // the sign-out still counts as successful.
  EXPECT_TRUE(run(service->logout()).ok());
  EXPECT_FALSE(service->signed_in_for_tests());
  EXPECT_EQ(secrets->items.count(kOlaItem), 0u);
  EXPECT_TRUE(capture.contains(warn("failed to clear last_preferred_username file on logout error=")));
}

}  // namespace
}  // namespace zelbra::auth
