/*
 * Runs the push-channel client against scripted WebSocket servers and proxies on the loopback, and
 * checks how it connects, reads messages, reacts to close codes and spaces out its retries. The
 * client's coroutines use the fixture's io_context, so a test starts the client and then turns
 * that loop until an expected event has been seen. Results are read from four places: events on
 * the bus, recorded retry waits, captured log lines and the request targets the server saw. Token
 * and proxy must be set before start(), which takes a copy of the settings. After each test the
 * fixture stops its client and searches the log for secrets.
 */
#include "coordinator/coordinator_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <functional>

#include "coordinator/backend_client.hpp"
#include "logging/log.hpp"
#include "net/url.hpp"
#include "support/event_log.hpp"
#include "support/run_coro.hpp"
#include "support/signed_in.hpp"
#include "support/test_connect_proxy.hpp"
#include "support/test_http_server.hpp"
#include "support/test_ws_server.hpp"
#include "util/strict_json.hpp"

namespace zelbra::coordinator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestWsServer;
using testing::WsHandshake;
using testing::WsPeer;
using testing::WsPlan;

// Dereferenced during start-up without a check, so the literal must stay a well-formed UUID.
const auth::Uuid kDevice = *auth::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");

TEST(PushChannelUrls, SchemeTokenAndRedaction) {
  EXPECT_EQ(push_channel_url("https://api.zelbra.app:8443"), "wss://api.zelbra.app:8443/ws/desktop");
  EXPECT_EQ(push_channel_url("http://127.0.0.1:8080"), "ws://127.0.0.1:8080/ws/desktop");
  // The path is appended as it stands, so an origin that ends in a slash gives two slashes.
  EXPECT_EQ(push_channel_url("https://api.zelbra.app/"), "wss://api.zelbra.app//ws/desktop");
  // Only the scheme is rewritten: a scheme-like text further on would otherwise move
  // the channel to another host or break the address (found by fuzz_url_guards).
  EXPECT_EQ(push_channel_url("http://https://evil.example"), "ws://https://evil.example/ws/desktop");
  EXPECT_EQ(push_channel_url("https://api.zelbra.app/?next=http://x"), "wss://api.zelbra.app/?next=http://x/ws/desktop");
  // The scheme is matched without regard to case and written back in lower case.
  EXPECT_EQ(push_channel_url("HTTPS://api.zelbra.app"), "wss://api.zelbra.app/ws/desktop");

  EXPECT_EQ(net::percent_encode("a+b/c=d"), "a%2Bb%2Fc%3Dd");
  EXPECT_EQ(net::percent_encode("AZaz09-._~"), "AZaz09-._~");
  // Escapes are made per byte: the two-byte UTF-8 letter gives %C5%82, and a space gives %20, not
  // a plus sign.
  EXPECT_EQ(net::percent_encode("\xc5\x82 "), "%C5%82%20");

  // The first eight characters of the token stay, the rest up to the next "&" becomes an ellipsis,
  // and the other parameters are kept.
  EXPECT_EQ(redact_token_in_url("wss://h/ws/desktop?token=abcdefghijklmnop&deviceId=0f8f"),
            "wss://h/ws/desktop?token=abcdefgh…&deviceId=0f8f");
  EXPECT_EQ(redact_token_in_url("wss://h/ws/desktop?token=abc"), "wss://h/ws/desktop?token=abc…");
  EXPECT_EQ(redact_token_in_url("wss://h/ws/desktop"), "wss://h/ws/desktop");
}

// The client against a scripted server, with the product's durations shrunk.
class PushChannelTest : public ::testing::Test {
 public:
  // Tests start signed in; one that needs a particular token signs in again before start().
  void SetUp() override { identity.sign_in(); }

  void TearDown() override {
    // Stop the loop first, then give its coroutines 20 ms to unwind while the members they use
    // still exist. The restart() is needed because an io_context that has run out of work stays
    // stopped and run_for() would return at once.
    if (client) client->abort();
    ctx.restart();
    ctx.run_for(20ms);
    for (const auto& line : capture.lines()) {
      // Prefixes are enough to catch the numbered tokens too. The redacted form keeps eight
      // characters, "secret-a" for an access token, and so does not match.
      for (const char* secret : {"secret-access", "secret-refresh", "secret-room", "secret+tok"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "a secret reached the log: " << line;
      }
    }
  }

  // The durations depend on each other: several 40 ms pings fit into the 200 ms of allowed
  // silence, and that silence is shorter than the 400 ms that make a connection long-lived, so a
  // peer that never speaks does not reset the backoff.
  PushChannelSettings settings() {
    PushChannelSettings settings;
    settings.connect_timeout = 300ms;
    settings.ping_interval = 40ms;
    settings.dead_after = 200ms;
    settings.reconnect = ReconnectSettings{.initial_backoff = 10ms, .max_backoff = 80ms, .long_lived = 400ms};
    // Without jitter each wait is an exact number, which lets tests compare the whole list.
    settings.jitter = [] { return 0.0; };
    // Captures the fixture, so no client may still be retrying once the fixture is gone.
    settings.on_retry_wait = [this](std::chrono::milliseconds wait) { waits.push_back(wait.count()); };
    settings.proxy = proxy;
    return settings;
  }

  // The pool is passed as a plain pointer into the identity, which therefore has to outlive any
  // client built from this.
  PushChannelDeps deps() {
    return PushChannelDeps{
        .auth = identity.auth,
        .store = identity.store,
        .device_id = identity.device_id,
        .blocking = &identity.pool,
        .events = log.bus,
    };
  }

  // Replaces the fixture's client without aborting the one before, so a test that starts twice
  // aborts the first itself.
  std::shared_ptr<CoordinatorClient> start(std::string backend_url) {
    client = std::make_shared<CoordinatorClient>(ctx.get_executor(), push_channel_url(backend_url), kDevice, deps(),
                                                 settings());
    client->ensure_running();
    return client;
  }

  // The return value has to be checked: after a wait that ran out, the checks that follow would
  // look at a half-finished script.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return testing::run_loop_until(ctx, done, limit);
  }

  // An empty payload counts the event whatever it carries. Otherwise the text must equal the
  // serialized JSON, so a string needs its quotes, as in "\"device_revoked\"", while a close code
  // is plain 4401.
  std::size_t count(std::string_view event, std::string_view payload = {}) const {
    std::size_t n = 0;
    for (const auto& [name, body] : log.entries()) n += name == event && (payload.empty() || body == payload);
    return n;
  }

  // Declared first and so destroyed last. The client further down goes before the identity, whose
  // pool it points to, and both go before the loop they run on.
  asio::io_context ctx;
  log::Capture capture;
  testing::SignedInIdentity identity{ctx};
  std::shared_ptr<CoordinatorClient> client;
  net::ProxySettings proxy;
  testing::EventLog log;
  // Backoff waits in milliseconds, in the order in which the client announced them.
  std::vector<long> waits;
};

TEST_F(PushChannelTest, ConnectsHandlesMessagesAndAnswersPings) {
  TestWsServer server([](const WsHandshake&) {
    return WsPlan{.script = [](WsPeer& peer) -> asio::awaitable<void> {
      co_await peer.send_text(
          R"({"type":"session_active","sessionId":"s-1","lessonName":"Ułamki","roomName":"r-1",)"
          R"("livekitUrl":"wss://lk","livekitToken":"secret-room-token","livekitExp":1700000000,)"
          R"("participantIdentity":"student-1"})");
      // This and the binary frame after it are both unusable; the messages that follow can only be
      // handled if neither ended the channel.
      co_await peer.send_text(R"({"type":"bogus"})");
      co_await peer.send_binary("\x01\x02");
      co_await peer.send_text(R"({"type":"ping"})");
      // A ping at the protocol level, answered by a pong frame with the same payload, unlike the
      // JSON ping above, which is answered by a text message.
      co_await peer.ping("abc");
      // Ends a session other than the one announced, and as the last message its event shows that
      // the earlier ones have been read.
      co_await peer.send_text(R"({"type":"session_ended","sessionId":"s-0"})");
    }};
  });
  // Replaces the token from SetUp by one with "+", "/" and "=", which would change the query if
  // they were not escaped.
  identity.sign_in("secret+tok/en=");
  start(server.http_origin());

  // The four signs arrive independently of each other, and the client's own ping comes only after
  // its interval, so all of them are waited for.
  ASSERT_TRUE(run_until([&] {
    return count("coordinator:session_ended") == 1 && !server.received_texts().empty() &&
           !server.received_pongs().empty() && server.received_pings() > 0;
  }));
  EXPECT_EQ(server.targets().at(0), "/ws/desktop?token=secret%2Btok%2Fen%3D&deviceId=" + kDevice.to_string());
  EXPECT_EQ(count("coordinator:connected", "null"), 1u);
  EXPECT_EQ(count("coordinator:session_active"), 1u);
  // The ended session was "s-0", so "s-1" must still be known.
  EXPECT_TRUE(client->sessions().find("s-1").has_value());
  EXPECT_EQ(server.received_texts(), std::vector<std::string>{R"({"type":"pong"})"});
  EXPECT_EQ(server.received_pongs().at(0), "abc");
  EXPECT_TRUE(capture.contains("coordinator connecting url_redacted=\"ws://127.0.0.1"));
  // The cut is made in the escaped text: eight characters of "secret%2Btok" are "secret%2", so it
  // falls inside an escape.
  EXPECT_TRUE(capture.contains("?token=secret%2…&deviceId=" + kDevice.to_string()));
  EXPECT_TRUE(capture.contains("failed to handle WSS message err="));
  EXPECT_TRUE(capture.contains("unknown variant `bogus`"));
  EXPECT_TRUE(capture.contains("unexpected binary frame"));
  EXPECT_EQ(server.targets().size(), 1u) << "a bad message must not end the connection";
}

TEST_F(PushChannelTest, CloseCodesDriveRefreshSignInAndBackoff) {
  // Five 4401s in a row, then a normal close, then the server keeps the channel.
  TestWsServer server([](const WsHandshake& handshake) {
    // Handshakes count from 0: 0 to 4 get 4401, number 5 gets 1000, and from 6 on the zero means
    // that the script does not close at all.
    const std::uint16_t code = handshake.index < 5 ? 4401 : handshake.index == 5 ? 1000 : 0;
    return WsPlan{.script = [code](WsPeer& peer) -> asio::awaitable<void> {
      if (code != 0) co_await peer.close(code);
    }};
  });
  start(server.http_origin());
  // Five rejected connections, one closed normally and the one that stays make seven.
  ASSERT_TRUE(run_until([&] { return count("coordinator:connected") == 7; }));

  EXPECT_EQ(identity.refreshes(), 1) << "only the first 4401 forces a refresh";
  // The second handshake already carries the refreshed token.
  EXPECT_NE(server.targets().at(1).find("token=secret-access-2"), std::string::npos);
  // Five rejections in a row ask the user to sign in just once.
  EXPECT_EQ(count("auth:reauth_required", R"("token_rejected")"), 1u);
  EXPECT_EQ(count("coordinator:disconnected", "4401"), 5u);
  EXPECT_EQ(count("coordinator:disconnected", "1000"), 1u);
  // Reset to 10 ms by the forced refresh, then growing; the 1000 does not reset the backoff.
  EXPECT_EQ(waits, (std::vector<long>{10, 20, 40, 80, 80, 80}));
  EXPECT_TRUE(capture.contains("4401: token odrzucony, wymuszam odswiezenie"));
  EXPECT_TRUE(capture.contains("4401: token odswiezony"));
  // The count is 2 on the second 4401 in a row; waits of some milliseconds show as 0 because the
  // log gives whole seconds.
  EXPECT_TRUE(capture.contains("4401 ponownie — odświeżenie nie pomaga, zwalniam ponawianie prób=2 retry_in_s=0"));
  EXPECT_TRUE(capture.contains("4401 uporczywe — proszę o ponowne logowanie"));
  EXPECT_TRUE(capture.contains("1000: zamknięcie normalne — i tak łączę się ponownie"));
  EXPECT_TRUE(capture.contains("coordinator: kanał push ZAMKNIĘTY close_code=4401 uptime_s=0"));
}

TEST_F(PushChannelTest, DeviceRevokedClearsTheIdAndEndsTheLoop) {
  // The id is put both on disk and in memory, so that the checks below can see each copy being
  // removed.
  ASSERT_TRUE(identity.store->save_device_id(kDevice.to_string()));
  identity.device_id->set(kDevice);
  TestWsServer server([](const WsHandshake&) {
    return WsPlan{.script = [](WsPeer& peer) -> asio::awaitable<void> { co_await peer.close(4403); }};
  });
  start(server.http_origin());
  ASSERT_TRUE(run_until([&] { return !client->loop_running(); }));
  // The loop has ended, so the context may be stopped. Another 100 ms is ten times the first
  // backoff, enough for a stray retry to show up as a second target.
  ctx.restart();
  ctx.run_for(100ms);

  EXPECT_EQ(server.targets().size(), 1u);
  EXPECT_FALSE(identity.device_id->get().has_value());
  EXPECT_FALSE(std::filesystem::exists(identity.config_dir / "device_id"));
  EXPECT_EQ(count("auth:reauth_required", R"("device_revoked")"), 1u);
  EXPECT_TRUE(capture.contains("4403: urządzenie niesparowane lub odwołane"));
  EXPECT_TRUE(capture.contains("coordinator: kończę pętlę — wymagane ponowne logowanie close_code=4403"));

  // The same client can be started again once its loop has ended; the second handshake proves that
  // a new loop is running.
  client->ensure_running();
  ASSERT_TRUE(run_until([&] { return server.targets().size() == 2; }));
  EXPECT_TRUE(capture.contains("coordinator: poprzednia pętla zakończona — wznawiam kanał push"));
}

TEST_F(PushChannelTest, ACloseCodeCountsEvenWhenTheServerResetsRightAfterIt) {
  // The client has read the server's 4401 and answered it when the reset arrives: the
  // code decides, not the failed end of the connection.
  TestWsServer server([](const WsHandshake& handshake) {
    // Later connections get an empty plan and stay up, so the second "connected" marks the end of
    // the recovery.
    if (handshake.index > 0) return WsPlan{};
    return WsPlan{.read = false, .script = [](WsPeer& peer) -> asio::awaitable<void> {
                    co_await peer.close_then_reset(4401);
                  }};
  });
  start(server.http_origin());
  ASSERT_TRUE(run_until([&] { return count("coordinator:connected") == 2; }));
  EXPECT_EQ(count("coordinator:disconnected", "4401"), 1u);
  // Counted over all payloads: the reset must not add a second disconnect of its own.
  EXPECT_EQ(count("coordinator:disconnected"), 1u);
  // The 4401 was treated as a rejected token, which a plain broken connection would not be.
  EXPECT_EQ(identity.refreshes(), 1);
}

TEST_F(PushChannelTest, SilentServerIsDeclaredDeadAndStreamEndsAreAbnormal) {
  TestWsServer server([](const WsHandshake& handshake) {
    if (handshake.index == 0) return WsPlan{.read = false};  // no pongs, no messages
    if (handshake.index == 1) {
      return WsPlan{.script = [](WsPeer& peer) -> asio::awaitable<void> {
        peer.drop();
        // Makes the lambda a coroutine although it awaits nothing; without it the body would be a
        // plain function that returns no value.
        co_return;
      }};
    }
    // Connections from the third on end through close(0); like the dropped one, this is reported
    // as 1006.
    return WsPlan{.script = [](WsPeer& peer) -> asio::awaitable<void> { co_await peer.close(0); }};
  });
  start(server.http_origin());
  ASSERT_TRUE(run_until([&] { return count("coordinator:disconnected") >= 3; }));
  // Entry 0 is the "connected" event, so this is the first disconnect. The server sent nothing, so
  // 4408 is the client's own code for the silence.
  EXPECT_EQ(log.entries().at(1), (testing::EventLog::Entry{"coordinator:disconnected", "4408"}));
  EXPECT_EQ(count("coordinator:disconnected", "1006"), 2u);
  EXPECT_TRUE(capture.contains("coordinator: brak ramek — uznaję kanał za martwy, łączę od nowa silent_s=0"));
}

TEST_F(PushChannelTest, FailedAttemptsBackOffUntilALongConnectionResetsIt) {
  TestWsServer server([](const WsHandshake& handshake) {
    // The refusal comes before any WebSocket exists, so the event carries an error text instead of
    // a close code.
    if (handshake.index < 3) return WsPlan{.refuse_status = 503};
    if (handshake.index == 3) {
      return WsPlan{.script = [](WsPeer& peer) -> asio::awaitable<void> {
        co_await peer.wait(600ms);  // outlives the 400 ms "long-lived" mark
        co_await peer.close(1000);
      }};
    }
    return WsPlan{};
  });
  start(server.http_origin());
  ASSERT_TRUE(run_until([&] { return count("coordinator:connected") == 2; }));
  // Three refusals double the wait from 10 to 40. The fourth connection lasts 600 ms, past the 400
  // ms mark, so the next wait is 10 again and not 80.
  EXPECT_EQ(waits, (std::vector<long>{10, 20, 40, 10}));
  // Three refused attempts and the normal close of the long connection.
  EXPECT_EQ(count("coordinator:disconnected"), 4u);
  // The payload is a JSON string, hence the quote at its start.
  EXPECT_TRUE(log.entries().front().second.starts_with(R"("WSS connect failed: )")) << log.entries().front().second;
  EXPECT_TRUE(capture.contains("coordinator: połączenie nieudane err=\"WSS connect failed"));
}

TEST_F(PushChannelTest, ConnectTimeoutAndRefusedConnect) {
  testing::StalledListener stalled;
  start("http://127.0.0.1:" + std::to_string(stalled.port()));
  ASSERT_TRUE(run_until([&] { return count("coordinator:disconnected") >= 1; }));
  EXPECT_EQ(log.entries().front(), (testing::EventLog::Entry{"coordinator:disconnected",
                                                                 R"("WSS connect timeout po 300ms")"}));
  // The first client is stopped and its events are dropped, so that front() below belongs to the
  // second one.
  client->abort();
  log.clear();

  start("http://127.0.0.1:" + std::to_string(testing::closed_loopback_port()));
  // Waiting for two shows that a refused connect is tried again.
  ASSERT_TRUE(run_until([&] { return count("coordinator:disconnected") >= 2; }));
  EXPECT_TRUE(log.entries().front().second.starts_with(R"("WSS connect failed: )"));
}

TEST_F(PushChannelTest, NoTokenIsAFailedAttemptAndAbortStopsEverything) {
  // The fixture's own identity is signed in by SetUp, so this test brings a second one and fills
  // in the dependencies by hand instead of calling deps().
  testing::SignedInIdentity signed_out(ctx);  // never signed in
  TestWsServer server([](const WsHandshake&) { return WsPlan{}; });
  PushChannelDeps deps{.auth = signed_out.auth, .store = signed_out.store, .device_id = signed_out.device_id,
                       .blocking = &signed_out.pool,
                       .events = log.bus};
  // Built afresh, so all but the first backoff and the jitter keep their defaults, and the waits
  // are not recorded.
  PushChannelSettings settings;
  settings.reconnect.initial_backoff = 10ms;
  settings.jitter = [] { return 0.0; };
  client = std::make_shared<CoordinatorClient>(ctx.get_executor(), push_channel_url(server.http_origin()), kDevice,
                                               deps, settings);
  client->ensure_running();
  ASSERT_TRUE(run_until([&] { return count("coordinator:disconnected") >= 2; }));
  // No handshake was seen, so each attempt failed before a request went out.
  EXPECT_TRUE(server.targets().empty());
  client->abort();
  // abort() only asks for the end; the loop has to be turned for the coroutine to finish.
  ASSERT_TRUE(run_until([&] { return !client->loop_running(); }));
  // Taken after the loop has ended, so anything added during the next 100 ms would come from work
  // that survived the abort.
  const auto seen = log.entries().size();
  ctx.restart();
  ctx.run_for(100ms);
  EXPECT_EQ(log.entries().size(), seen);
}

// After a 4403 the computer pairs again and gets a new id: the slot's next start
// connects with that id, and the old client's loop is gone.
TEST_F(PushChannelTest, ASignInAfterRevocationConnectsWithTheNewDeviceId) {
  const auth::Uuid renewed = *auth::Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");
  ASSERT_TRUE(identity.store->save_device_id(kDevice.to_string()));
  identity.device_id->set(kDevice);
  TestWsServer server([](const WsHandshake& handshake) {
    if (handshake.index == 0) {
      return WsPlan{.script = [](WsPeer& peer) -> asio::awaitable<void> { co_await peer.close(4403); }};
    }
    return WsPlan{};
  });
  const std::string origin = server.http_origin();
  // The slot looks up the backend address by name through this function. The origin is captured by
  // value, so the function does not depend on the local string, and other names count as unset.
  CoordinatorSlot slot(ctx.get_executor(),
                       [origin](std::string_view name) -> std::optional<std::string> {
                         if (name == config::kBackendUrlVar) return origin;
                         return std::nullopt;
                       },
                       deps(), settings());
  testing::run_until_complete(ctx, slot.start(kDevice));
  ASSERT_TRUE(run_until([&] { return count("auth:reauth_required", R"("device_revoked")") == 1; }));
  // The revocation has emptied the slot, so the id found at the end can only be the one set below.
  EXPECT_FALSE(identity.device_id->get().has_value());

  // The new sign-in pairs the computer again.
  ASSERT_TRUE(identity.store->save_device_id(renewed.to_string()));
  identity.device_id->set(renewed);
  testing::run_until_complete(ctx, slot.start(renewed));
  // One connection before the revocation and one with the new id.
  ASSERT_TRUE(run_until([&] { return count("coordinator:connected") == 2; }));
  ASSERT_EQ(server.targets().size(), 2u);
  EXPECT_NE(server.targets().at(1).find("deviceId=" + renewed.to_string()), std::string::npos) << server.targets().at(1);
  auto current = testing::run_until_complete(ctx, slot.client());
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->device_id(), renewed);
  EXPECT_EQ(identity.device_id->get(), renewed);
  // TearDown aborts only the fixture's own client, which this test never creates, so the slot has
  // to be stopped here.
  testing::run_until_complete(ctx, slot.stop());
}

// A malformed frame of a megabyte is reported and the channel stays; a frame over the
// cap fails the connection with 1009 and the loop connects again.
TEST_F(PushChannelTest, LargeFramesAreQuotedOrRefused) {
  // The 300 bytes held back make room for the other fields, which the ASSERT_LE below confirms.
  // The token starts with "secret-room", so TearDown would find it if the quoted message reached
  // the log unredacted.
  const std::string token = "secret-room-" + std::string(kMaxPushMessageBytes - 300, 't');
  // No "participantIdentity": the message cannot be read and is quoted in the log.
  const std::string malformed =
      R"({"type":"session_active","sessionId":"s-1","lessonName":"l","roomName":"r","livekitUrl":"wss://lk",)"
      R"("livekitExp":1700000000,"livekitToken":")" + token + R"("})";
  ASSERT_LE(malformed.size(), kMaxPushMessageBytes);
  TestWsServer server([malformed](const WsHandshake& handshake) {
    if (handshake.index > 0) return WsPlan{};
    return WsPlan{.script = [malformed](WsPeer& peer) -> asio::awaitable<void> {
      // Three frames in order: a malformed one just within the cap, a valid one that shows the
      // channel is still up, and one a single byte over the cap.
      co_await peer.send_text(malformed);
      co_await peer.send_text(R"({"type":"session_ended","sessionId":"s-0"})");
      co_await peer.send_text(std::string(kMaxPushMessageBytes + 1, ' '));
    }};
  });
  start(server.http_origin());
  // The second connection is the retry after the oversized frame.
  ASSERT_TRUE(run_until([&] { return count("coordinator:connected") == 2; }));
  EXPECT_EQ(count("coordinator:session_ended"), 1u) << "the malformed frame did not end the connection";
  EXPECT_EQ(count("coordinator:disconnected", "1009"), 1u);
  EXPECT_TRUE(capture.contains("bad ServerMsg: "));
  // The limit is logged as a plain number: 1048576 is 1024 times 1024 bytes.
  EXPECT_TRUE(capture.contains("coordinator: wiadomosc push ponad limit — zamykam kanal limit_bytes=1048576"));
}

// The name lookup counts against the connect deadline: a lookup that never answers
// ends the attempt as a time-out, and its answer, when it finally comes, is dropped.
TEST_F(PushChannelTest, AStuckNameLookupTimesOut) {
  // Keeps the unanswered callbacks for later. The lookup refers to this vector, so the client's
  // loop must have ended before the test returns.
  std::vector<LookupDone> stuck;
  auto stalled = settings();
  stalled.lookup = [&stuck](asio::any_io_executor, const std::string&, const std::string&, LookupDone done) {
    stuck.push_back(std::move(done));
  };
  // The port is never contacted, because no lookup completes; the lookup is asked even for a
  // numeric address.
  client = std::make_shared<CoordinatorClient>(ctx.get_executor(), push_channel_url("http://127.0.0.1:9"), kDevice,
                                               deps(), stalled);
  client->ensure_running();
  // A second time-out shows that the lookup still pending from the first attempt does not hold up
  // the next one.
  ASSERT_TRUE(run_until([&] { return count("coordinator:disconnected") >= 2; }));
  EXPECT_EQ(log.entries().front(),
            (testing::EventLog::Entry{"coordinator:disconnected", R"("WSS connect timeout po 300ms")"}));
  client->abort();
  ASSERT_TRUE(run_until([&] { return !client->loop_running(); }));
  const auto seen = log.entries().size();
  // The late answers come after the loop has ended; they must neither add an event nor start an
  // attempt.
  for (auto& done : stuck) done(asio::error::host_not_found, {});
  ctx.restart();
  ctx.run_for(20ms);
  EXPECT_EQ(log.entries().size(), seen);
}

}  // namespace
}  // namespace zelbra::coordinator

namespace zelbra::coordinator {
namespace {

// What a proxy would be given by http_proxy / https_proxy.
net::ProxySettings proxy_at(const std::string& url) {
  net::ProxySettings settings;
  // Both entries name the same proxy, so the choice does not depend on the scheme of the target.
  settings.http = net::ProxyChoice{"http_proxy", net::parse_proxy_url(url)};
  settings.https = net::ProxyChoice{"https_proxy", net::parse_proxy_url(url)};
  return settings;
}

TEST_F(PushChannelTest, ConnectsThroughAProxyTunnelThatNeverSeesTheToken) {
  TestWsServer server([](const WsHandshake&) {
    return WsPlan{.script = [](WsPeer& peer) -> asio::awaitable<void> {
      co_await peer.send_text(R"({"type":"ping"})");
    }};
  });
  testing::TestConnectProxy tunnel;
  proxy = proxy_at(tunnel.url("alice:s3cret"));
  identity.sign_in("secret+tok/en=");
  start(server.http_origin());

  // The answered ping shows that frames pass through the tunnel in both directions.
  ASSERT_TRUE(run_until([&] { return count("coordinator:connected") == 1 && !server.received_texts().empty(); }));
  // The token went to the server, inside the tunnel.
  EXPECT_EQ(server.targets().at(0), "/ws/desktop?token=secret%2Btok%2Fen%3D&deviceId=" + kDevice.to_string());
  const auto asked = tunnel.requests();
  ASSERT_EQ(asked.size(), 1u);
  // Cutting off the scheme leaves host and port, which is the form a CONNECT request names.
  const std::string authority = server.http_origin().substr(std::string_view("http://").size());
  EXPECT_EQ(asked[0].head.substr(0, asked[0].head.find("\r\n")), "CONNECT " + authority + " HTTP/1.1");
  EXPECT_EQ(asked[0].header("Proxy-Authorization"), "Basic YWxpY2U6czNjcmV0");
  // What the proxy saw outside the tunnel holds no trace of the token or the device.
  const std::string device = kDevice.to_string();
  // The proxy password is spelled "s3cret", so the search for "secret" cannot hit it by accident.
  for (const std::string& secret : {std::string("secret"), std::string("token="), std::string("deviceId"),
                                    std::string("/ws/desktop"), device}) {
    EXPECT_EQ(asked[0].head.find(secret), std::string::npos) << secret << " in " << asked[0].head;
  }
}

TEST_F(PushChannelTest, AProxyThatRefusesOrStallsIsAClearFailedAttempt) {
  TestWsServer server([](const WsHandshake&) { return WsPlan{}; });
  testing::ProxyReply refuse;
  refuse.status = 407;
  testing::ProxyReply stall;
  stall.stall = true;
  struct Case {
    const char* name;
    testing::ProxyReply reply;
    std::string error;  // "{}" stands for the proxy's origin
  };
  const std::vector<Case> cases = {
      {"refuses", refuse, "WSS connect failed: proxy {} refused the tunnel: 407 Proxy Authentication Required"},
      // Bounded by the attempt's connect deadline.
      {"stalls", stall, "WSS connect timeout po 300ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own proxy, on an address known only now, so the settings are made inside
    // the loop. The reply refers to the table row, which outlives the proxy.
    testing::TestConnectProxy tunnel([&](const testing::ProxiedRequest&) { return c.reply; });
    proxy = proxy_at(tunnel.url("alice:s3cret"));
    // Drops the events of the case before, so that front() is the first failure of this one.
    log.clear();
    start(server.http_origin());

    ASSERT_TRUE(run_until([&] { return count("coordinator:disconnected") >= 1; }));
    std::string expected = c.error;
    // Fills in the proxy's address at run time; a row without "{}" is used unchanged.
    if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, tunnel.origin());
    EXPECT_EQ(log.entries().front(), (testing::EventLog::Entry{"coordinator:disconnected", "\"" + expected + "\""}));
    // Stops the client before its proxy goes out of scope and the next case replaces both.
    client->abort();
  }
  EXPECT_TRUE(server.targets().empty());
  // The proxy password is not in TearDown's list of secrets, so it is searched for here.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

}  // namespace
}  // namespace zelbra::coordinator
