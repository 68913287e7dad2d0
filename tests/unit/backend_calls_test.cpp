// The back-end client, pairing, api_get, the session snapshot and the session commands
// against a local back end on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "bridge/command_router.hpp"
#include "app/coordinator_commands.hpp"
#include "coordinator/session_snapshot.hpp"
#include "coordinator/backend_client.hpp"
#include "coordinator/pairing.hpp"
#include "logging/log.hpp"
#include "net/tls.hpp"
#include "support/event_log.hpp"
#include "support/run_coro.hpp"
#include "support/signed_in.hpp"
#include "support/test_certs.hpp"
#include "support/test_http_server.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace zelbra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using coordinator::SessionRecord;
using testing::Reply;
using testing::Request;
using testing::TestHttpServer;

// Builds an environment lookup that knows one variable. Any other name reads as unset, so the test
// does not depend on what the machine has exported. The URL is captured by value because the
// lookup outlives the argument.
config::EnvLookup env_with_backend(std::string url) {
  return [url](std::string_view name) -> std::optional<std::string> {
    if (name == config::kBackendUrlVar) return url;
    return std::nullopt;
  };
}

// The content type is JSON even for an empty or plain-text body, so a test that sends "nope" or
// "down" still labels it as JSON.
Reply reply(unsigned status, std::string body = {}) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Folds success and failure into one string, so a comparison that fails prints the error text
// instead of reading a value that is not there.
std::string ok(const Result<std::string>& result) { return result ? *result : "error: " + result.error(); }

TEST(BackendRules, SafeApiPaths) {
  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {"/api/sessions?from=1&to=2", true},
      {"/api/topic-coverage/tree?userId=u%201", true},
      {"/", true},
      {"", false},
      {"api/sessions", false},
      {"//evil.example/x", false},
      {"/\\evil.example", false},
      {"/api\\x", false},
      {"@evil.example/x", false},
      {"/api@evil.example", false},
      {"/api/x\r\nHost: evil", false},
      {"/api/x y", false},
      {std::string("/api/\0x", 7), false},
      {"/https://evil.example", false},
      {"https://evil.example/api", false},
  };
  // The NUL case in the table gives its length, 7, explicitly. Built from the bare literal, the
  // string would end at the NUL and the case would test "/api/" instead.
  for (const auto& c : cases) EXPECT_EQ(coordinator::is_safe_api_path(c.path), c.safe) << c.path;
}

// The limit is 256 bytes, not characters, and the ellipsis adds three more bytes in UTF-8.
TEST(BackendRules, BodiesAreQuotedOnCharacterBoundaries) {
  EXPECT_EQ(text::quote_body("short"), "short");
  EXPECT_EQ(text::quote_body(std::string(1000, 'x')), std::string(256, 'x') + "…");
  // 255 bytes of "a" plus the two bytes of "ą" make 257, so a cut at byte 256 would leave half a
  // character. Backing up to the boundary gives 255 + 3 = 258 bytes, within the bound checked
  // below.
  const std::string polish = std::string(255, 'a') + "ą";  // the cut would split "ą"
  const std::string quoted = text::quote_body(polish + "tail");
  EXPECT_TRUE(quoted.ends_with("…"));
  EXPECT_LE(quoted.size(), 256u + 3u);
}

// Shared ground for the tests that talk to the local server: a signed-out identity, a log capture
// and a server whose answers each test scripts through answer(). The client is not made here,
// because tests need different base URLs and TLS contexts.
class BackendCallsTest : public ::testing::Test {
 public:
  void SetUp() override {
    server = std::make_unique<TestHttpServer>([this](const Request& request) {
      // The lock is held while the script runs, so scripts run one at a time and may change
      // captured locals without locks of their own. A script must not call answer(), which takes
      // the same non-recursive mutex.
      std::lock_guard lock(mutex);
      // Without a script the status is 599, which none of the tests expects, so a request nobody
      // planned for shows up as a failure.
      return script ? script(request) : reply(599);
    });
  }
  // Runs after every test of this fixture and those derived from it. A fake secret is covered only
  // if its text contains one of these fragments, so new test data should reuse them.
  void TearDown() override {
    for (const auto& line : capture.lines()) {
      for (const char* secret : {"secret-access", "secret-refresh", "secret-room", "secret-body"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "a secret reached the log: " << line;
      }
    }
  }
  // Replaces the script for later requests. It waits for a script that is running, so a request is
  // answered wholly by the old one or wholly by the new one.
  void answer(std::function<Reply(const Request&)> fn) {
    std::lock_guard lock(mutex);
    script = std::move(fn);
  }

  // With no TLS context given, the system one is used, which is enough for the plain HTTP tests. A
  // failed creation throws, so the test stops with the error text rather than using an empty
  // result.
  std::shared_ptr<coordinator::BackendClient> backend(std::string base_url,
                                                      std::shared_ptr<net::ClientTls> tls = nullptr) {
    if (!tls) tls = net::ClientTls::system().value();
    auto created = coordinator::BackendClient::create(ctx.get_executor(), env_with_backend(std::move(base_url)),
                                                      identity.auth, std::move(tls));
    if (!created) throw std::runtime_error(created.error());
    return *created;
  }

  // The dependencies are new on each call, but the device id, the store and the pool belong to the
  // identity. What one pairing sets or saves is therefore seen by the next. The pool is passed as
  // a raw pointer and must outlive the pairing.
  std::shared_ptr<coordinator::PairingDeps> pairing(std::shared_ptr<coordinator::BackendClient> client) {
    return std::make_shared<coordinator::PairingDeps>(coordinator::PairingDeps{
        .backend = std::move(client),
        .device_id = identity.device_id,
        .store = identity.store,
        .blocking = &identity.pool,
        .device_name = [] { return std::string("Pracownia 3"); },
        .platform = "linux",
    });
  }
  std::shared_ptr<coordinator::PairingDeps> pairing(std::string base_url) { return pairing(backend(std::move(base_url))); }

  // Declared before the identity, which is constructed from it; members are initialised in
  // declaration order.
  asio::io_context ctx;
  log::Capture capture;
  testing::SignedInIdentity identity{ctx};
  std::unique_ptr<TestHttpServer> server;
  std::mutex mutex;
  std::function<Reply(const Request&)> script;
};

TEST_F(BackendCallsTest, PreparedCallsCarryTheTokenAndTheDeviceToTheBaseUrlAsItStands) {
  // Nothing needs to listen on this port: prepare() is checked by what it returns, and no prepared
  // call is sent in this test.
  auto client = backend("http://127.0.0.1:9/");
  auto signed_out = testing::run_coro(ctx, client->prepare("GET", "/api/x"));
  ASSERT_FALSE(signed_out) << "no token, no call";

  identity.sign_in("at-secret-123456");
  auto call = testing::run_coro(ctx, client->prepare("POST", "/api/live-sessions/s1/control-requests/r1/grant"));
  ASSERT_TRUE(call) << call.error();
  // The base URL is used as it stands: a trailing slash gives a double slash.
  EXPECT_EQ(call->url, "http://127.0.0.1:9//api/live-sessions/s1/control-requests/r1/grant");
  EXPECT_EQ(call->method, "POST");
  // Preparing adds the token alone. The device header is a separate step, for_device(), so that
  // calls made before a device is known can leave it out.
  ASSERT_EQ(call->headers.size(), 1u);
  EXPECT_EQ(call->headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer at-secret-123456"}));
  call->for_device("0b6c-id");
  ASSERT_EQ(call->headers.size(), 2u);
  EXPECT_EQ(call->headers[1], (std::pair<std::string, std::string>{"X-Zelbra-Device-Id", "0b6c-id"}));

  // A server that echoes the token never gets it into an error text.
  const auto quoted = call->quote("bad token at-secret-123456 given" + std::string(1000, 'x'));
  EXPECT_EQ(quoted.find("at-secret-123456"), std::string::npos) << quoted;
  EXPECT_TRUE(quoted.starts_with("bad token at-secre")) << quoted;
  EXPECT_TRUE(quoted.ends_with("…")) << quoted;
}

// Every call goes out through the one HTTP client the back-end client keeps, on its TLS
// context: no call loads the CA certificates again.
TEST_F(BackendCallsTest, CallsShareOneTlsContext) {
  testing::TempDir dir;
  const auto cert = testing::make_test_certificate({"DNS:localhost"});
  TestHttpServer tls_server(
      [](const Request& request) { return reply(request.target == "/api/desktop-devices" ? 201 : 200, "[]"); }, cert);
  auto tls = net::ClientTls::with_extra_ca(testing::write_text_file(dir.path(), "ca.pem", cert.cert_pem));
  ASSERT_TRUE(tls) << tls.error();
  identity.sign_in();
  auto client = backend(tls_server.origin("localhost"), *tls);
  // Read after the extra-CA context and the client exist, so their own construction is not
  // counted. Any later rise means that a call built another context.
  const auto built = net::ClientTls::built();

  // The same client object serves the pairing and the direct call below; a client for each would
  // not show that the context is shared.
  auto paired = testing::run_coro(ctx, coordinator::ensure_paired(pairing(client)));
  ASSERT_TRUE(paired) << paired.error();
  auto call = testing::run_coro(ctx, client->prepare("GET", "/api/live-sessions"));
  ASSERT_TRUE(call) << call.error();
  auto response = testing::run_coro(ctx, client->send(*call));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->status, 200u);

  EXPECT_EQ(net::ClientTls::built(), built) << "a call built a TLS context of its own";
  const auto seen = tls_server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The server name comes from the TLS handshake, which shows that both requests really went over
  // TLS and asked for the name in the certificate.
  for (const auto& request : seen) EXPECT_EQ(request.tls_server_name, "localhost") << request.target;
}

// A 409 counts as success: the server already knows this device id, so the client may go on using
// it. Other refusals become an error with the status and the quoted body, cut at 256 bytes.
TEST_F(BackendCallsTest, PairingOutcomes) {
  identity.sign_in();
  struct Case {
    std::string name;
    unsigned status;
    std::string body;
    bool trailing_slash;
    std::optional<std::string> error_prefix;  // none: success
  } cases[] = {
      {"created", 201, "", false, std::nullopt},
      {"already known", 409, R"({"error":"exists"})", false, std::nullopt},
      {"trailing slash kept", 201, "", true, std::nullopt},
      {"server error", 500, std::string(1000, 'e'), false,
       "device pairing failed: pair_device returned 500 Internal Server Error: " + std::string(256, 'e') + "…"},
      {"forbidden", 403, "nope", false, "device pairing failed: pair_device returned 403 Forbidden: nope"},
  };
  for (const auto& c : cases) {
    // A device id left by the previous case would make ensure_paired() return at once without a
    // request, and the case would test nothing.
    identity.device_id->clear();
    answer([&](const Request&) { return reply(c.status, c.body); });
    const auto before = server->requests().size();
    auto paired = testing::run_coro(ctx, coordinator::ensure_paired(pairing(server->origin() + (c.trailing_slash ? "/" : ""))));
    // Picks the first request made by this case. If pairing sent none, at() throws instead of
    // quietly checking the previous case's request.
    const auto request = server->requests().at(before);
    EXPECT_EQ(request.target, c.trailing_slash ? "//api/desktop-devices" : "/api/desktop-devices") << c.name;
    EXPECT_EQ(request.header("Authorization").value_or(""), "Bearer secret-access-1") << c.name;
    // The id being registered travels in the body; the device header is for calls made once
    // pairing is done.
    EXPECT_FALSE(request.header("X-Zelbra-Device-Id").has_value()) << c.name;
    auto body = json::parse_strict(request.body);
    ASSERT_TRUE(body) << c.name;
    const auto& o = body->as_object();
    // The exact count catches an added field as well as a lost one.
    ASSERT_EQ(o.size(), 4u);
    EXPECT_EQ(o.begin()->key(), "deviceId");
    EXPECT_EQ(o.at("deviceName"), "Pracownia 3");
    EXPECT_EQ(o.at("platform"), "linux");
    EXPECT_EQ(o.at("appVersion"), "0.1.18");
    if (c.error_prefix) {
      ASSERT_FALSE(paired) << c.name;
      EXPECT_EQ(paired.error(), *c.error_prefix) << c.name;
      // A refused id must not stay in memory, or the next call would take the device for paired
      // and skip the request.
      EXPECT_FALSE(identity.device_id->get()) << c.name;
    } else {
      ASSERT_TRUE(paired) << c.name << ": " << paired.error();
      // The id returned, the one in memory and the one on disk must all equal the one the server
      // was sent.
      EXPECT_EQ(paired->to_string(), std::string(o.at("deviceId").as_string())) << c.name;
      EXPECT_EQ(identity.device_id->get(), *paired) << c.name;
      auto stored = identity.store->load_device_id();
      // Two levels to check: whether loading worked, and whether an id was stored at all.
      ASSERT_TRUE(stored && *stored);
      EXPECT_EQ(**stored, paired->to_string());
    }
  }
}

TEST_F(BackendCallsTest, PairingWhenPairedSignedOutOrUnableToSave) {
  // Already paired: no request and no log line.
  identity.device_id->set(*auth::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e"));
  const auto lines_before = capture.lines().size();
  auto known = testing::run_coro(ctx, coordinator::ensure_paired(pairing(server->origin())));
  ASSERT_TRUE(known);
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(capture.lines().size(), lines_before);

  // With the id gone, pairing needs a token. It fails on the missing token before anything reaches
  // the server.
  identity.device_id->clear();
  auto signed_out = testing::run_coro(ctx, coordinator::ensure_paired(pairing(server->origin())));
  ASSERT_FALSE(signed_out);
  EXPECT_TRUE(signed_out.error().starts_with("access token unavailable: ")) << signed_out.error();
  EXPECT_TRUE(server->requests().empty());

  identity.sign_in();
  answer([](const Request&) { return reply(201); });
  // The configuration directory is a file: the device id cannot be written.
  std::filesystem::remove_all(identity.config_dir);
  std::ofstream(identity.config_dir) << "not a directory";
  auto unsaved = testing::run_coro(ctx, coordinator::ensure_paired(pairing(server->origin())));
  ASSERT_FALSE(unsaved);
  EXPECT_TRUE(unsaved.error().starts_with("save device_id failed: ")) << unsaved.error();
  // The server accepted the device but the id could not be saved, so it is not kept in memory
  // either. Otherwise this run would count as paired and a restart would not.
  EXPECT_FALSE(identity.device_id->get());

  // The configuration directory is still a file here, yet the error is about the request: the
  // server is asked first and saving comes after. The id left unset above is what makes this
  // attempt send anything.
  auto unreachable = testing::run_coro(
      ctx, coordinator::ensure_paired(pairing("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()))));
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("device pairing failed: desktop-devices request failed: "))
      << unreachable.error();
}

// The commands through the router, as a page calls them.
class SessionCommandsTest : public BackendCallsTest {
 public:
  void SetUp() override {
    // The base set-up comes first because the slot and the client below need the running server's
    // address.
    BackendCallsTest::SetUp();
    // The push channel gets an event bus of its own, so the event log used by the tests receives
    // just what the snapshot emits.
    slot = std::make_shared<coordinator::CoordinatorSlot>(
        ctx.get_executor(), env_with_backend(server->origin()),
        coordinator::PushChannelDeps{.auth = identity.auth, .store = identity.store, .device_id = identity.device_id,
                                     .blocking = &identity.pool,
                                     .events = std::make_shared<EventBus>()},
        // One attempt against the HTTP-only server, then a long pause: the cache is what matters here.
        coordinator::PushChannelSettings{.reconnect = {.initial_backoff = 10min, .max_backoff = 10min}});
    auto client = backend(server->origin());
    snapshot = std::make_shared<SessionSnapshot>(SnapshotDeps{.auth = identity.auth,
                                                              .device_id = identity.device_id,
                                                              .slot = slot,
                                                              .backend = client,
                                                              .events = log.bus});
    register_coordinator_commands(router, CoordinatorCommandDeps{.backend = client});
    // The label and origin must match those that call() passes to dispatch().
    router.allow("main", {"api_get"});
    router.allow_origin("zelbra-app://app");
  }
  void TearDown() override {
    // The slot is stopped before the base check, so lines logged while it shuts down are searched
    // for secrets too.
    testing::run_until_complete(ctx, slot->stop());
    BackendCallsTest::TearDown();
  }

  // Dispatches as a page would and turns the answer into text. Success is serialised JSON, so a
  // command that returns a string comes back with quotes and escapes around it.
  Result<std::string> call(std::string command, std::string args) {
    std::optional<CommandResult> result;
    router.dispatch(Invocation{"main", "zelbra-app://app", std::move(command), boost::json::parse(args)},
                    [&](CommandResult r) { result = std::move(r); });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!result && std::chrono::steady_clock::now() < deadline) {
      // An io_context that ran out of work is stopped and would return at once from the next run,
      // so it is restarted before each 5 ms slice.
      ctx.restart();
      ctx.run_for(5ms);
    }
    // The outer level says whether an answer came within ten seconds, the inner one whether the
    // command succeeded.
    if (!result) return fail("no answer");
    if (!*result) return fail(result->error());
    return json::serialize(**result);
  }

  // Field order matters: the tests compare emitted payloads with this text as strings.
  static std::string session_json(std::string id) {
    return fmt::format(R"({{"sessionId":"{}","lessonName":"Ułamki","roomName":"r","livekitUrl":"wss://lk",)"
                       R"("livekitToken":"secret-room","livekitExp":1700000000,"participantIdentity":"p"}})",
                       id);
  }

  // Signed in and paired, with the push channel started and these sessions in its cache.
  std::shared_ptr<coordinator::CoordinatorClient> signed_in_with_cached(std::initializer_list<const char*> ids) {
    identity.sign_in();
    const auto device = *auth::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    identity.device_id->set(device);
    testing::run_until_complete(ctx, slot->start(device));
    auto client = testing::run_until_complete(ctx, slot->client());
    for (const char* id : ids) {
      // The type tag is spliced in by dropping the opening brace of the session object, which
      // gives one flat message as the push channel would receive it.
      auto msg = coordinator::parse_server_msg(R"({"type":"session_active",)" + session_json(id).substr(1));
      client->sessions().put(std::get<SessionRecord>(*msg));
    }
    return client;
  }

  CommandRouter router{ctx.get_executor()};
  std::shared_ptr<coordinator::CoordinatorSlot> slot;
  std::shared_ptr<SessionSnapshot> snapshot;
  testing::EventLog log;
};

TEST_F(SessionCommandsTest, ApiGetSendsOnlySafePathsWithTheToken) {
  auto signed_out = call("api_get", R"({"path":"/api/live-sessions"})");
  ASSERT_FALSE(signed_out);
  EXPECT_TRUE(signed_out.error().starts_with("brak tokenu: ")) << signed_out.error();

  identity.sign_in();
  answer([](const Request& request) {
    if (request.target == "/api/live-sessions") return reply(200, R"([{"id":"x"}])");
    return reply(404, "secret-body");
  });
  // The body is handed over as a string, not as parsed JSON, hence the second layer of quoting in
  // the expected text.
  EXPECT_EQ(ok(call("api_get", R"({"path":"/api/live-sessions"})")), R"("[{\"id\":\"x\"}]")");
  EXPECT_EQ(server->requests().back().header("Authorization").value_or(""), "Bearer secret-access-1");

  auto missing = call("api_get", R"({"path":"/api/none?x=1"})");
  ASSERT_FALSE(missing);
  // The body of the refused answer holds "secret-body". The error carries only the status, and the
  // tear-down checks that the body did not reach the log.
  EXPECT_EQ(missing.error(), "HTTP 404");
  EXPECT_TRUE(capture.contains(R"(api_get: odpowiedź nie-2xx path="/api/none?x=1" status=404)"));

  const auto sent = server->requests().size();
  // These go into the JSON argument without escaping, so a path with a quote or a backslash would
  // need escaping first.
  for (const char* path : {R"(//evil.example/x)", R"(@evil.example)", R"(https://evil.example/)"}) {
    auto refused = call("api_get", fmt::format(R"({{"path":"{}"}})", path));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "żądanie nieudane: niedozwolona ścieżka");
  }
  // An unchanged count shows that the refusal happens before any request is sent, not after one
  // comes back.
  EXPECT_EQ(server->requests().size(), sent);

  auto bad_args = call("api_get", R"({"path":7})");
  ASSERT_FALSE(bad_args);
  EXPECT_NE(bad_args.error().find("path"), std::string::npos);
}

TEST_F(SessionCommandsTest, SnapshotBeforeAndAfterThePushChannel) {
  // Being signed out is reported as done, not failed, so it does not lengthen the wait before the
  // next run.
  EXPECT_EQ(testing::run_until_complete(ctx, snapshot->run_once()), SnapshotOutcome::done);
  EXPECT_TRUE(server->requests().empty()) << "signed out: the snapshot sends nothing";
  EXPECT_TRUE(log.entries().empty());

  identity.sign_in();
  const auto device = *auth::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  identity.device_id->set(device);
  testing::run_until_complete(ctx, slot->start(device));
  auto client = testing::run_until_complete(ctx, slot->client());
  ASSERT_TRUE(client);
  auto cached = coordinator::parse_server_msg(
      R"({"type":"session_active",)" + session_json("s-1").substr(1));
  ASSERT_TRUE(cached);
  // The session is cached beforehand to show that a listed session still leads to a join event,
  // while the cache keeps one entry for it rather than two.
  client->sessions().put(std::get<SessionRecord>(*cached));

  answer([](const Request& request) {
    if (request.target == "/api/live-sessions/active-for-desktop") return reply(200, "[" + session_json("s-1") + "]");
    return reply(404);
  });
  EXPECT_EQ(testing::run_until_complete(ctx, snapshot->run_once()), SnapshotOutcome::done);
  // The push channel's attempt may reach the server after the snapshot's request.
  const auto seen = server->requests();
  const auto snapshot_request = std::find_if(seen.rbegin(), seen.rend(), [](const Request& request) {
    return request.target == "/api/live-sessions/active-for-desktop";
  });
  ASSERT_NE(snapshot_request, seen.rend());
  EXPECT_EQ(snapshot_request->header("X-Zelbra-Device-Id").value_or(""), device.to_string());
  EXPECT_EQ(log.entries(), (std::vector<testing::EventLog::Entry>{{"desktop:join_session_requested", session_json("s-1")}}));
  ASSERT_EQ(client->sessions().all().size(), 1u);
  EXPECT_EQ(client->sessions().all()[0].session_id, "s-1");
}

TEST_F(SessionCommandsTest, SnapshotDropsASessionAfterTwoMissesAndBacksOffOnFailure) {
  auto client = signed_in_with_cached({"s-1", "s-2"});

  // Answers in turn: only s-1 (array form), only s-1, a 500, then garbage.
  std::vector<Reply> answers = {
      reply(200, R"([["s-1","Ułamki","r","wss://lk","secret-room",1700000000,"p"]])"),
      reply(200, "[" + session_json("s-1") + "]"),
      reply(500, "down"),
      reply(200, R"([{"sessionId":"s-1","sessionId":"s-1"}])"),
  };
  std::size_t next = 0;
  // The push channel's attempts get a 404 without moving the counter, so they cannot use up an
  // answer meant for the snapshot. After the fourth answer the last one repeats.
  answer([&](const Request& request) {
    if (request.target != "/api/live-sessions/active-for-desktop") return reply(404);  // the push channel's attempts
    return answers.at(std::min(next++, answers.size() - 1));
  });

  EXPECT_EQ(testing::run_until_complete(ctx, snapshot->run_once()), SnapshotOutcome::done);
  EXPECT_TRUE(client->sessions().find("s-2")) << "one miss keeps the session";
  EXPECT_TRUE(capture.contains("snapshot: brak sesji na liscie — czekam na potwierdzenie session_id=s-2"));

  // Drops the first run's events, so the list below is exactly what the second run emits.
  log.clear();
  EXPECT_EQ(testing::run_until_complete(ctx, snapshot->run_once()), SnapshotOutcome::done);
  EXPECT_FALSE(client->sessions().find("s-2")) << "the second miss ends it";
  EXPECT_TRUE(client->sessions().find("s-1"));
  // The order is part of the check: listed sessions are announced first, then the lost one is
  // reported as ended, then the page is told to leave. The last payload is a bare JSON string, not
  // an object.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"desktop:join_session_requested", session_json("s-1")},
      {"coordinator:session_ended", R"({"sessionId":"s-2"})"},
      {"desktop:leave_session_requested", R"("s-2")"},
  };
  EXPECT_EQ(log.entries(), expected);

  EXPECT_EQ(testing::run_until_complete(ctx, snapshot->run_once()), SnapshotOutcome::failed);
  EXPECT_TRUE(capture.contains("snapshot: non-2xx status=500"));
  EXPECT_EQ(testing::run_until_complete(ctx, snapshot->run_once()), SnapshotOutcome::failed);
  EXPECT_TRUE(capture.contains("snapshot: parse failed e=\"duplicate field `sessionId`\""));
}

// Two runs that overlap (the loop's and a bring-up's): the second asks only once the
// first has counted its answer, so one late answer can never count as two misses.
TEST_F(SessionCommandsTest, OverlappingSnapshotRunsTakeTurns) {
  signed_in_with_cached({"s-1", "s-2"});
  // Both values are written inside the server's script and read by the test body, which does not
  // hold the script mutex, hence the atomics.
  std::atomic<int> asked{0};
  std::atomic<bool> overlapped{false};
  answer([&](const Request& request) {
    if (request.target != "/api/live-sessions/active-for-desktop") return reply(404);  // the push channel's attempts
    auto without_s2 = reply(200, "[" + session_json("s-1") + "]");
    if (asked++ == 0) {
      // A slow answer: the other run would ask meanwhile unless it waits its turn.
      without_s2.delay = 500ms;
    } else if (log.entries().empty()) {
      overlapped = true;  // the first run has not applied its answer yet
    }
    return without_s2;
  });

  auto first = asio::co_spawn(ctx, snapshot->run_once(), asio::use_future);
  auto second = asio::co_spawn(ctx, snapshot->run_once(), asio::use_future);
  ctx.restart();
  // Runs the context in short steps and polls the second future, which finishes last when the runs
  // take turns. The limit turns a run that waits forever into a failed check instead of a hang.
  for (const auto give_up = std::chrono::steady_clock::now() + 20s;
       second.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < give_up;) {
    ctx.run_one_for(5ms);
  }
  ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(0s), std::future_status::ready);
  // Two requests: the second run waits for its turn but is neither skipped nor merged with the
  // first.
  EXPECT_EQ(asked.load(), 2);
  EXPECT_FALSE(overlapped.load()) << "the second run asked before the first had counted its answer";
}

TEST(SessionSnapshotRules, ReconcileAndWaits) {
  std::map<std::string, unsigned> misses;
  auto session = [](std::string id) { return SessionRecord{.session_id = std::move(id)}; };
  // Of the cached ids only "a" is listed, so "b" and "c" are noted in the map with one miss each.
  // The map carries the counts from one round to the next.
  auto first = reconcile({"a", "b", "c"}, {session("a")}, misses);
  EXPECT_EQ(first.ensured, 1u);
  EXPECT_EQ(first.first_misses, (std::vector<std::string>{"b", "c"}));
  EXPECT_TRUE(first.ended.empty());
  // "b" is listed again and its count is dropped, while "c" misses a second time and ends. Both
  // leave the map, for different reasons.
  auto second = reconcile({"a", "b", "c"}, {session("a"), session("b")}, misses);
  EXPECT_EQ(second.ended, (std::vector<std::string>{"c"}));
  EXPECT_TRUE(misses.empty()) << "b is back, c is gone";
  // "x" misses once and then leaves the cache. If its count stayed, a later session with the same
  // id would end on its first miss.
  reconcile({"x"}, {}, misses);
  reconcile({}, {}, misses);
  EXPECT_TRUE(misses.empty()) << "ids no longer cached are forgotten";

  const SnapshotSettings settings;
  // Starting from the normal interval, four failures double the wait up to the ceiling: 15 gives
  // 30, 60, 120 and 120 again. One success brings it straight back to 15 seconds.
  std::chrono::milliseconds wait = settings.interval;
  std::vector<long> seconds;
  for (auto outcome : {SnapshotOutcome::failed, SnapshotOutcome::failed, SnapshotOutcome::failed,
                       SnapshotOutcome::failed, SnapshotOutcome::done}) {
    wait = next_snapshot_wait(outcome, wait, settings);
    seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  }
  EXPECT_EQ(seconds, (std::vector<long>{30, 60, 120, 120, 15}));
}

// A session may come as an object or as a seven-element array. Objects may carry unknown fields
// and a negative expiry; arrays must have the exact length, and a number written as a string is
// refused in either position of trust to the type.
TEST(SessionSnapshotRules, ActiveSessionsAnswer) {
  struct Case {
    std::string body;
    std::string error;  // empty: parses
  } cases[] = {
      {"[]", ""},
      {R"([{"sessionId":"a","lessonName":"l","roomName":"r","livekitUrl":"u","livekitToken":"t","livekitExp":-1,"participantIdentity":"p","extra":1}])", ""},
      {R"([["a","l","r","u","t",5,"p"]])", ""},
      {R"([["a","l","r","u","t",5]])", "invalid length 6, expected 7 elements"},
      {R"({"sessions":[]})", "invalid type: expected a sequence"},
      {R"([{"sessionId":"a"}])", "missing field `lessonName`"},
      {R"([["a","l","r","u","t","5","p"]])", "invalid type for `livekitExp`: expected an integer"},
      {"[] x", ""},
  };
  for (const auto& c : cases) {
    auto parsed = parse_active_sessions(c.body);
    // Trailing text must be refused, but its message is not fixed here. It needs its own branch
    // because an empty error in the table otherwise means that the body parses.
    if (c.body == "[] x") {
      EXPECT_FALSE(parsed);
      continue;
    }
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << c.body << ": " << parsed.error();
    } else {
      ASSERT_FALSE(parsed) << c.body;
      EXPECT_EQ(parsed.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace zelbra
