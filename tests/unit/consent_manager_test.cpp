/*
 * Drives ConsentManager through requests, timeouts, grants, denies and revokes, and then through
 * the router commands and window-close hooks in front of it. The fixture turns an io_context on
 * the test's thread and scripts a loopback HTTP server that answers on its own thread. Fake
 * windows, page events and the local stop write into one journal, so a test can compare the order
 * of steps as well as the final state. Tests start coroutines with start() or run(), turn the loop
 * with run_until(), and call settle_calls() before counting requests that the manager sends in the
 * background.
 */
#include "app/page_events.hpp"
#include "consent/consent_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/command_router.hpp"
#include "app/consent_commands.hpp"
#include "app/shell_commands.hpp"
#include "logging/log.hpp"
#include "support/fake_secret_store.hpp"
#include "support/logging_fixture.hpp"
#include "support/recording_shell.hpp"
#include "net/tls.hpp"
#include "support/test_http_server.hpp"
#include "util/strict_json.hpp"

namespace zelbra::consent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Reply;
using testing::Request;
using testing::TestHttpServer;

// TearDown() searches the log for this text. The access token, the refresh token and one refused
// revoke body contain it, so logging any of them fails the test that did it. A new secret value in
// these tests needs the marker too.
constexpr std::string_view kSecretMarker = "secret-";
constexpr std::string_view kAccessToken = "at-secret-0";
constexpr std::string_view kDeviceId = "3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b";
// The identity service's clock stands still at this moment, so the access token does not age while
// a test runs. The manager's own clock, now_ms, starts at the same instant but is moved
// separately.
constexpr std::uint64_t kStartSeconds = 1'700'000'000;
constexpr std::uint64_t kStartMs = kStartSeconds * 1000;
// These paths are made of the ids used elsewhere in the file: "r1" and "s1" from request(), "cs-1"
// from the body of kGranted. Changing an id there means changing it here.
constexpr std::string_view kGrantPath = "/api/live-sessions/s1/control-requests/r1/grant";
constexpr std::string_view kDenyPath = "/api/live-sessions/s1/control-requests/r1/deny";
constexpr std::string_view kRevokePath = "/api/live-sessions/s1/control-sessions/cs-1/revoke";

Reply json_reply(unsigned status, std::string body) {
  Reply reply;
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

const Reply kGranted = json_reply(200, R"({"controlSessionId":"cs-1","startedAt":"2026-12-15T10:00:00Z"})");

// The defaults fit kGrantPath and kDenyPath. The controller's id and name and the session id are
// repeated in the expected states and event payloads further down.
ControlRequest request(std::string id = "r1", std::uint32_t timeout = 30) {
  return ControlRequest{std::move(id), "u9", "Pani Ania", "s1", timeout};
}

// A window step that waits until the test lets it go, like a hop to a busy UI thread,
// so another operation can run in between at a chosen point.
class Latch {
 public:
  // The expiry is the largest time point there is, so the wait does not end by itself; cancel()
  // from open() ends it.
  explicit Latch(asio::any_io_executor executor) : timer_(executor, asio::steady_timer::time_point::max()) {}
  asio::awaitable<void> pass() {
    // Needed for a step that arrives after open(): cancel() wakes only waits already under way, so
    // a later one would hang without the flag.
    if (open_) co_return;
    // Set before the wait begins, so a test can turn the loop until an operation is held here and
    // then run another one past it.
    reached = true;
    boost::system::error_code ec;
    // Cancelling completes the wait with an error code. redirect_error stores it in ec, where an
    // awaitable without it would throw, so the held step goes on normally.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  void open() {
    open_ = true;
    timer_.cancel();
  }
  bool reached = false;

 private:
  asio::steady_timer timer_;
  bool open_ = false;
};

// An empty pointer means the step is not held. The parameter refers to the window's own member,
// which must keep its latch while a coroutine waits in it; the test that uses latches clears the
// member after the grant has finished.
asio::awaitable<void> pass(const std::shared_ptr<Latch>& latch) {
  if (latch) co_await latch->pass();
}

// Windows that write what happens to them into the journal the events go to, so the
// order of window steps and events can be checked.
class FakeConsentWindow final : public ConsentWindow {
 public:
  explicit FakeConsentWindow(std::vector<std::string>& journal) : journal_(journal) {}
  asio::awaitable<Result<void>> show() override {
    // Written before the failure is looked at, so an attempt that fails is in the journal as well.
    journal_.push_back("consent.show");
    if (failure) co_return fail(*failure);
    co_return Result<void>();
  }
  asio::awaitable<void> close() override {
    // The latch comes before the journal entry, so the entry marks the moment the window has
    // closed, not the moment closing was asked for.
    co_await pass(close_latch);
    journal_.push_back("consent.close");
  }
  std::optional<std::string> failure;
  std::shared_ptr<Latch> close_latch;

 private:
  std::vector<std::string>& journal_;
};

class FakeOverlayWindow final : public overlay::OverlayWindow {
 public:
  explicit FakeOverlayWindow(std::vector<std::string>& journal) : journal_(journal) {}
  asio::awaitable<Result<void>> show(std::string controller_name) override {
    // Held before the entry is written, as in FakeConsentWindow::close(), so a revoke can get in
    // while the overlay is not yet showing.
    co_await pass(show_latch);
    journal_.push_back("overlay.show " + controller_name);
    co_return Result<void>();
  }
  asio::awaitable<void> close() override {
    journal_.push_back("overlay.close");
    co_return;
  }
  std::shared_ptr<Latch> show_latch;

 private:
  std::vector<std::string>& journal_;
};

// The back end's consent endpoints on loopback, a signed-in identity service with a
// fresh access token, a paired device, recording windows and a clock the test moves.
class ConsentManagerTest : public ::testing::Test {
 public:
  // The order counts. base_url needs a running server, sign_in() needs auth, and make_manager()
  // passes on auth and device as they are at that moment. A test that puts another service into
  // auth must build the manager again, while clearing or setting the shared device id affects the
  // manager it already has.
  void SetUp() override {
    server = std::make_unique<TestHttpServer>([this](const Request& r) { return answer(r); });
    base_url = server->origin();

    auth = make_auth();
    sign_in();
    auto uuid = auth::Uuid::parse(kDeviceId);
    ASSERT_TRUE(uuid.ok());
    device->set(*uuid);
    manager = make_manager({});
  }

  void TearDown() override {
    for (const auto& line : capture.lines()) {
      EXPECT_EQ(line.find(kSecretMarker), std::string::npos) << "a secret reached the log: " << line;
    }
  }

  std::shared_ptr<ConsentManager> make_manager(ConsentTimings timings) {
    // Five revoke attempts at the product's pace would slow the tests, so a retry pause left at
    // its default becomes 2 ms. timeout_unit is not touched: a test that wants a short consent
    // timer has to pass its own.
    if (timings.revoke_retry == ConsentTimings{}.revoke_retry) timings.revoke_retry = 2ms;
    config::EnvLookup env = [this](std::string_view name) -> std::optional<std::string> {
      if (name != config::kBackendUrlVar) return std::nullopt;
      // A lookup takes one entry from next_bases and falls back to base_url when the queue is
      // empty. With one entry queued, the first back-end call goes to that server and the later
      // ones to the main server. AStaleGrantIsCompensated fills the queue before it builds the
      // manager, so creating the client must not use up an entry.
      if (!next_bases.empty()) {
        auto next = next_bases.front();
        next_bases.pop_front();
        return next;
      }
      return base_url;
    };
    auto tls = net::ClientTls::system();
    if (!tls) throw std::runtime_error(tls.error());
    auto backend = coordinator::BackendClient::create(ctx.get_executor(), std::move(env), auth, *tls);
    if (!backend) throw std::runtime_error(backend.error());
    // The hooks reach into the fixture when they are called, so a test can change now_ms,
    // lesson_names or desktop_note after the manager is built. For the same reason the hooks must
    // not be called once the fixture is gone.
    return std::make_shared<ConsentManager>(
        ctx.get_executor(), std::move(*backend), device,
        ConsentHooks{
            .events = journal_bus(),
            .consent_window = consent_window,
            .overlay_window = overlay_window,
            .now_ms = [this] { return now_ms; },
            .stop_locally = [this] { return note_local_stop(); },
            .lesson_name = [this](std::string session_id) { return find_lesson(std::move(session_id)); },
            .desktop_note = [this] { return desktop_note; },
        },
        timings);
  }

  // The id is taken by value because a coroutine may still need it after the caller's string is
  // gone. An unknown session gives an empty result, which leaves the lesson name out of the event.
  asio::awaitable<std::optional<std::string>> find_lesson(std::string session_id) {
    auto it = lesson_names.find(session_id);
    if (it == lesson_names.end()) co_return std::nullopt;
    co_return it->second;
  }
  std::map<std::string, std::string> lesson_names;
  std::optional<std::string> desktop_note;

  asio::awaitable<void> note_local_stop() {
    journal.push_back("stop.local");
    co_return;
  }

  // The back-end revokes run in the background; tests read the server after them.
  void settle_calls() { run(manager->settle_backend_calls(20s)); }

  // A back end whose grant is answered only once this event has been announced here,
  // so a test can put a deny, a timeout or a revoke between the grant and its answer.
  std::unique_ptr<TestHttpServer> grant_answered_after(std::string awaited) {
    // The promise carries the news from the test's thread, where events are emitted, to the
    // server's thread, where the handler waits.
    auto announced = std::make_shared<std::promise<void>>();
    // share() turns the future into one that can be copied, which a handler stored in a
    // std::function has to be.
    auto answered = announced->get_future().share();
    // An event can be emitted more than once, and a second set_value() on the same promise throws,
    // hence the flag. This takes the place of any on_emit set before.
    on_emit = [announced, awaited = std::move(awaited), done = false](std::string_view event) mutable {
      if (event == awaited && !done) {
        done = true;
        announced->set_value();
      }
    };
    return std::make_unique<TestHttpServer>([answered](const Request&) {
      // This blocks the thread of the server it belongs to, which is why the held grant gets a
      // server of its own and the main one stays free for deny and revoke. After 20 s it answers
      // anyway, so an event that never comes does not leave the thread stuck.
      answered.wait_for(20s);
      return kGranted;
    });
  }

  // Events go into the journal with the window steps, as the pages would see them.
  std::shared_ptr<EventBus> journal_bus() {
    auto bus = std::make_shared<EventBus>();
    bus->add_observer([this](std::type_index type, const void* event) {
      // The bus hands over a type and an untyped pointer; the table entry for that type supplies
      // the page's event name and the JSON. An entry in the journal reads like "screen:sharing
      // true". An event type without a table entry fails the test.
      const PageEvent* entry = find_page_event(type);
      ASSERT_NE(entry, nullptr);
      journal.push_back(fmt::format("{} {}", entry->name, json::serialize(entry->to_json(event))));
      // Called after the entry is written, so whatever the hook sets off finds the event in the
      // journal already.
      if (on_emit) on_emit(entry->name);
    });
    return bus;
  }

  // Signed out until sign_in(); the identity server is never reached while the
  // access token is fresh.
  std::shared_ptr<auth::AuthService> make_auth() {
    auto identity_http = net::HttpClient::create(ctx.get_executor(), {.timeout = 10s});
    if (!identity_http) throw std::runtime_error(identity_http.error());
    return std::make_shared<auth::AuthService>(
        auth::IdentitySettings{"http://127.0.0.1:9", "zelbra", "zelbra-desktop"}, std::move(*identity_http), store,
        pool,
        auth::AuthServiceHooks{
            .bring_main_window_forward = [] {},
            .now_seconds = []() -> Result<std::uint64_t> { return kStartSeconds; },
        });
  }

  void sign_in() {
    auth::AuthUser user;
    user.id = "sub-ola";
    user.preferred_username = "ola";
    auth::TokenResponse tokens{std::string(kAccessToken), 300, std::string("rt-secret-0")};
    // establish_session() is a coroutine, so signing in turns the loop. It runs on the service in
    // auth, and a service made later by make_auth() starts without this session.
    auto done = run(auth->establish_session(std::move(tokens), user));
    ASSERT_TRUE(done.ok()) << done.error();
  }

  // The scripts are read on the server's thread and set on the test's.
  void script(std::function<Reply(const Request&)>& slot, std::function<Reply(const Request&)> reply) {
    // answer() may be reading the same slot on the server's thread. It keeps this lock while a
    // script runs, so a script must not call script() itself, and one that blocks would hold up
    // the test here.
    std::lock_guard lock(script_mutex);
    slot = std::move(reply);
  }

  Reply answer(const Request& r) {
    std::lock_guard lock(script_mutex);
    // Without a script the back end agrees: a grant opens cs-1, a deny gets 204 and a revoke gets
    // 200. Tests set a script just for the answer they want to go wrong.
    if (r.target.ends_with("/grant")) return grant_reply ? grant_reply(r) : kGranted;
    if (r.target.ends_with("/deny")) return deny_reply ? deny_reply(r) : json_reply(204, "");
    if (r.target.ends_with("/revoke")) return revoke_reply ? revoke_reply(r) : json_reply(200, "{}");
    // A path none of the three endings fits gets an odd status, so a call to a wrong address shows
    // up as a failure instead of passing as accepted.
    return json_reply(599, "unscripted");
  }

  // Starts the operation now; its result is there once the io_context has run far enough.
  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> task) {
    // Shared between the coroutine and the caller, so the slot still exists if a test returns
    // early while the task is waiting.
    auto out = std::make_shared<std::optional<T>>();
    // An exception from the task is thrown again in the completion handler and so comes out of the
    // loop. Swallowed, it would leave the caller turning the loop for a result that cannot arrive.
    asio::co_spawn(ctx, store_into(std::move(task), out), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    return out;
  }

  std::shared_ptr<bool> start(asio::awaitable<void> task) {
    // A void task has no value to store, so a flag stands for its end; flag_when_done() sets it
    // after the await.
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(ctx, flag_when_done(std::move(task), done), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    return done;
  }

  // Runs the loop until the condition holds; timers that are still waiting (a 30 s
  // consent timer) do not hold the test up.
  void run_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    ctx.restart();
    const auto give_up = std::chrono::steady_clock::now() + limit;
    // The condition is looked at before a handler runs and again after it. The loop therefore
    // stops right behind the handler that made it true, and a condition that already holds runs
    // nothing.
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "timed out";
      // Runs one handler at most and gives up after 50 ms without one. The time limit matters for
      // conditions that change on another thread, such as the server's list of requests, because
      // no handler here need announce them.
      ctx.run_one_for(50ms);
      // The io_context stops when it runs out of work, and then run_one_for() would return at once
      // until it is restarted.
      ctx.restart();
    }
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    auto out = start(std::move(task));
    run_until([&] { return out->has_value(); });
    return std::move(**out);
  }

  void run(asio::awaitable<void> task) {
    auto done = start(std::move(task));
    run_until([&] { return *done; });
  }

  // Handlers that are ready now, and nothing that has to wait.
  void settle() {
    // Tests call this after a request so that the timer's task gets as far as its wait. poll()
    // returns when no handler is ready, so a 30 s timer stays pending.
    ctx.restart();
    ctx.poll();
  }

  bool journal_has(std::string_view entry) const {
    return std::find(journal.begin(), journal.end(), entry) != journal.end();
  }

  // In the order the server received them. Calls sent in the background may arrive either way
  // round, so tests that expect two of them sort the list or search it.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server->requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  // A consent log line: " LEVEL zelbra_desktop_lib::consent: message" plus its fields.
  bool logged(std::string_view level, std::string_view message_and_fields) const {
    // The level is right-aligned to five characters, so INFO gets a leading space and ERROR none.
    // The needle may stop in the middle of a line, which lets a test leave out fields it does not
    // care about.
    const std::string needle = fmt::format("{:>5} zelbra_desktop_lib::consent: {}", level, message_and_fields);
    return capture.contains(needle);
  }

  // Asking for the state is a coroutine too, so other handlers that are ready may run before the
  // answer is there.
  ConsentState state() { return run(manager->state()); }

  void request_pending(std::string id = "r1", std::uint32_t timeout = 30) {
    // An empty result means the request was accepted; a value is the refusal. This returns once
    // the request has been announced, not when its timer is waiting.
    auto failed = run(manager->on_control_request(request(std::move(id), timeout)));
    ASSERT_FALSE(failed.has_value()) << failed->text();
  }

  // Takes the real path through request and grant, so the server has one more request and the
  // journal several more entries afterwards. Tests that count either take the number first or
  // clear the journal.
  void make_active() {
    request_pending();
    auto failed = run(manager->on_grant("r1"));
    ASSERT_FALSE(failed.has_value()) << failed->text();
    ASSERT_TRUE(std::holds_alternative<Active>(state()));
  }

  log::Capture capture;
  asio::io_context ctx;
  BlockingPool pool{1};
  testing::LoggingTempDir tmp;
  std::shared_ptr<testing::FakeSecretStore> secrets = std::make_shared<testing::FakeSecretStore>();
  // Built from secrets and tmp, which must therefore be declared before it.
  std::shared_ptr<auth::IdentityStore> store =
      std::make_shared<auth::IdentityStore>(secrets, auth::fixed_config_dir(tmp.path() / "config"));
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<auth::DeviceIdState> device = std::make_shared<auth::DeviceIdState>();

  // The windows are given a reference to this vector in their initialisers, so it has to stay
  // above them.
  std::vector<std::string> journal;
  std::shared_ptr<FakeConsentWindow> consent_window = std::make_shared<FakeConsentWindow>(journal);
  std::shared_ptr<FakeOverlayWindow> overlay_window = std::make_shared<FakeOverlayWindow>(journal);
  std::function<void(std::string_view)> on_emit;
  // Changes only when a test assigns it. The consent timer waits in real time, so a test can put
  // this clock past the deadline while the timer is still waiting, or let the timer fire while the
  // deadline is far off.
  std::uint64_t now_ms = kStartMs;

  // Scripts of the back end (they run on the server's thread).
  std::mutex script_mutex;
  std::function<Reply(const Request&)> grant_reply;
  std::function<Reply(const Request&)> deny_reply;
  std::function<Reply(const Request&)> revoke_reply;
  std::unique_ptr<TestHttpServer> server;
  std::string base_url;
  std::deque<std::string> next_bases;  // base URLs for the next calls, in order

  std::shared_ptr<ConsentManager> manager;

 private:
  template <class T>
  static asio::awaitable<void> store_into(asio::awaitable<T> task, std::shared_ptr<std::optional<T>> out) {
    // The awaitable and the slot are parameters taken by value, so they live in this coroutine's
    // frame for as long as the task runs.
    out->emplace(co_await std::move(task));
  }
  static asio::awaitable<void> flag_when_done(asio::awaitable<void> task, std::shared_ptr<bool> done) {
    co_await std::move(task);
    *done = true;
  }
};

// --- requests ------------------------------------------------------------------------

TEST_F(ConsentManagerTest, RequestSetsStateShowsTheWindowThenAnnouncesIt) {
  request_pending("r1", 30);
  // The stored deadline is absolute and in milliseconds: 30 seconds become 30,000 on top of the
  // clock's value when the request came. The announced event carries the plain 30 instead.
  EXPECT_EQ(state(), ConsentState(Requested{"r1", "u9", "Pani Ania", "s1", kStartMs + 30'000}));
  EXPECT_EQ(journal, (std::vector<std::string>{
                         "consent.show",
                         R"(consent:request {"requestId":"r1","controllerUserId":"u9","controllerName":"Pani Ania",)"
                         R"("sessionId":"s1","timeoutSec":30})"}));
  EXPECT_EQ(manager->running_timers(), 1u);
  // Receiving a request is local; the back end is called once there is an answer.
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(ConsentManagerTest, TheRequestNamesItsLessonAndWhatTheDesktopCannotDo) {
  lesson_names = {{"s1", "Ułamki"}};
  desktop_note = "Na tym pulpicie nauczyciel nie zobaczy ekranu.";
  request_pending("r1", 30);
  EXPECT_EQ(journal.back(), R"(consent:request {"requestId":"r1","controllerUserId":"u9","controllerName":"Pani Ania",)"
                            R"("sessionId":"s1","timeoutSec":30,"lessonName":"Ułamki",)"
                            R"("desktopNote":"Na tym pulpicie nauczyciel nie zobaczy ekranu."})");
  // A page that loads later reads the same.
  auto pending = run(manager->pending_request());
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->lesson_name, "Ułamki");
  EXPECT_EQ(pending->desktop_note, "Na tym pulpicie nauczyciel nie zobaczy ekranu.");
  // The manager holds one request at a time, so r1 has to be settled before r2 can be accepted.
  run(manager->on_deny("r1", false));

  // A session the cache does not know on a desktop with nothing to add: the payload is as before.
  lesson_names.clear();
  desktop_note.reset();
  request_pending("r2", 30);
  EXPECT_EQ(journal.back().find("lessonName"), std::string::npos);
  EXPECT_EQ(journal.back().find("desktopNote"), std::string::npos);
}

TEST_F(ConsentManagerTest, PendingRequestCountsWholeSecondsDown) {
  EXPECT_FALSE(run(manager->pending_request()).has_value());
  request_pending("r1", 30);
  struct Case {
    std::uint64_t after_ms;
    std::uint32_t left;
  };
  // The time left is rounded down: 30,000 - 12,400 = 17,600 ms gives 17, and the single
  // millisecond left at 29,999 gives 0. At 45,000 the deadline is 15 s in the past, and the
  // unsigned result must stop at 0 instead of wrapping round.
  for (const Case c : {Case{0, 30}, Case{12'400, 17}, Case{29'999, 0}, Case{45'000, 0}}) {
    now_ms = kStartMs + c.after_ms;
    auto pending = run(manager->pending_request());
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(*pending, (ControlRequest{"r1", "u9", "Pani Ania", "s1", c.left})) << c.after_ms;
  }
  // Past the deadline (the timer has not run yet) the state is still Requested.
  EXPECT_TRUE(is_requested(state(), "r1"));
}

TEST_F(ConsentManagerTest, ASecondRequestIsRefusedAndTheFirstIsUntouched) {
  request_pending("r1", 30);
  const auto first = state();
  const auto journal_before = journal;
  // The refusal must have no side effect: no window step, no event and no second timer. The text
  // carries the rendered current state, which is how the caller learns what was in the way.
  auto refused = run(manager->on_control_request(request("r2", 30)));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->kind, ConsentError::Kind::UnexpectedState);
  EXPECT_EQ(refused->text(), "unexpected state: " + render(first));
  EXPECT_EQ(state(), first);
  EXPECT_EQ(journal, journal_before);
  EXPECT_EQ(manager->running_timers(), 1u);
  EXPECT_TRUE(logged("WARN", "control_request while not Idle — ignoring request_id=r2 current=\"Requested {"));

  // The same while control is active.
  auto granted = run(manager->on_grant("r1"));
  ASSERT_FALSE(granted.has_value());
  auto refused_active = run(manager->on_control_request(request("r3", 30)));
  ASSERT_TRUE(refused_active.has_value());
  EXPECT_EQ(refused_active->text(),
            R"(unexpected state: Active { control_session_id: "cs-1", request_id: "r1", controller_user_id: "u9", )"
            R"(session_id: "s1" })");
  EXPECT_TRUE(std::holds_alternative<Active>(state()));
}

TEST_F(ConsentManagerTest, AWindowThatCannotOpenLeavesTheRequestPending) {
  // The window is just one way to see the request. When it fails to open, the event still goes out
  // and the timer still runs, so the request can be answered or time out.
  consent_window->failure = "consent window builder: no display";
  request_pending("r1", 30);
  EXPECT_TRUE(is_requested(state(), "r1"));
  EXPECT_TRUE(logged("ERROR", "show_consent_window failed error=\"consent window builder: no display\""));
  EXPECT_EQ(journal.back().rfind("consent:request ", 0), 0u);
  EXPECT_EQ(manager->running_timers(), 1u);
}

// --- timers ----------------------------------------------------------------------------

TEST_F(ConsentManagerTest, TimeoutAutoDeniesWithReasonTimeout) {
  // With a unit of 5 ms, a timeout of 3 lasts 15 ms instead of 3 s.
  manager = make_manager({.timeout_unit = 5ms});
  request_pending("r1", 3);
  run_until([&] { return journal_has(R"(consent:denied {"requestId":"r1","reason":"timeout"})"); });
  EXPECT_EQ(state(), ConsentState(Idle{}));
  EXPECT_TRUE(logged("INFO", "consent timeout — auto-deny request_id=r1"));
  // The back end hears of it after the student's windows have.
  run_until([&] { return !server->requests().empty(); });
  EXPECT_EQ(targets(), (std::vector<std::string>{"POST " + std::string(kDenyPath)}));
  // The window closes before the event goes out.
  EXPECT_EQ(journal[journal.size() - 2], "consent.close");
  run_until([&] { return manager->running_timers() == 0; });
}

TEST_F(ConsentManagerTest, ZeroTimeoutFiresAtOnceEvenWithProductSeconds) {
  // Zero times any unit is no wait, so the default timings will do. The deadline equals the moment
  // of arrival, and the request still passes through Requested before it is denied.
  request_pending("r1", 0);
  EXPECT_EQ(state(), ConsentState(Requested{"r1", "u9", "Pani Ania", "s1", kStartMs}));
  run_until([&] { return journal_has(R"(consent:denied {"requestId":"r1","reason":"timeout"})"); });
  EXPECT_EQ(state(), ConsentState(Idle{}));
}

TEST_F(ConsentManagerTest, ATimerWhoseRequestWasAnsweredEndsWithoutEffect) {
  manager = make_manager({.timeout_unit = 5ms});
  request_pending("r1", 2);
  run(manager->revoke("controller_revoked"));  // no cancel signal: the timer keeps waiting
  request_pending("r2", 30);                    // a new request with the product-length wait
  // Two timers run at first, 2 x 5 = 10 ms for r1 and 30 x 5 = 150 ms for r2. The count drops to
  // one when r1's ends. It must notice that another request is pending by then and leave it alone.
  run_until([&] { return manager->running_timers() == 1; });
  EXPECT_TRUE(is_requested(state(), "r2"));
  EXPECT_FALSE(logged("INFO", "consent timeout — auto-deny"));
  EXPECT_TRUE(server->requests().empty());
}

// An answer for another request (a late deny from an earlier window, a stale grant)
// leaves the live request's timer running: it still auto-denies.
TEST_F(ConsentManagerTest, StaleAnswersLeaveTheLiveRequestsTimer) {
  struct Case {
    const char* name;
    std::function<void()> answer;
  };
  const Case cases[] = {
      {"deny", [&] { run(manager->on_deny("r0", false)); }},
      {"grant", [&] { EXPECT_TRUE(run(manager->on_grant("r0")).has_value()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new manager for each case starts at Idle, with 5 ms as its unit: a timeout of 40 lasts 200
    // ms, which leaves room for the stale answer while the timer waits.
    manager = make_manager({.timeout_unit = 5ms});
    journal.clear();
    request_pending("r1", 40);
    settle();  // the timer is waiting now
    c.answer();
    run_until([&] { return journal_has(R"(consent:denied {"requestId":"r1","reason":"timeout"})"); }, 5s);
    EXPECT_EQ(state(), ConsentState(Idle{}));
    // Waking the timer for an answer to r0 would end it early, and nothing would then deny r1. The
    // absence of this line shows that it was left waiting.
    EXPECT_FALSE(logged("DEBUG", "consent timer cancelled request_id=r1"));
  }
}

// --- grant -----------------------------------------------------------------------------

// The countdown has ended: the grant is refused before anything is sent, and the
// timer, still running, denies the request.
TEST_F(ConsentManagerTest, AGrantAfterTheDeadlineIsRefused) {
  request_pending("r1", 30);
  settle();
  // Exactly the deadline, not a millisecond past it: a grant at that moment is already too late.
  now_ms = kStartMs + 30'000;
  auto late = run(manager->on_grant("r1"));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->kind, ConsentError::Kind::NotFound);
  EXPECT_EQ(late->text(), "request not found or already resolved: request_id=r1 wygasl");
  EXPECT_TRUE(logged("WARN", "on_grant: termin prosby minal — grant odrzucony request_id=r1"));
  EXPECT_TRUE(server->requests().empty());
  EXPECT_TRUE(is_requested(state(), "r1"));
  EXPECT_EQ(manager->running_timers(), 1u);
  EXPECT_FALSE(logged("DEBUG", "consent timer cancelled"));
}

// A revoke while the grant's window steps are under way (each a hop to the UI thread)
// ends the consent: the grant must not announce it, so sharing never starts, and the
// control session is closed on the back end once.
TEST_F(ConsentManagerTest, ARevokeDuringTheGrantsWindowStepsWins) {
  struct Case {
    const char* name;
    // Points at the latch member of one of the windows, so a case chooses which step of the grant
    // is held.
    std::shared_ptr<Latch>* step;
    bool new_request = false;  // a new request arrives before the step finishes
  };
  const Case cases[] = {
      {"closing the consent window", &consent_window->close_latch},
      {"showing the overlay", &overlay_window->show_latch},
      {"showing the overlay, then a new request", &overlay_window->show_latch, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager = make_manager({});
    auto latch = std::make_shared<Latch>(ctx.get_executor());
    *c.step = latch;
    request_pending("r1", 30);
    journal.clear();
    // The server and its list are shared by the cases, so this marks where the requests of the
    // current one begin.
    const auto requests_before = server->requests().size();

    auto granted = start(manager->on_grant("r1"));
    // From here the grant is stopped inside its window step, and the revoke below overtakes it.
    run_until([&] { return latch->reached; });
    run(manager->revoke("controllee_stopped"));
    if (c.new_request) request_pending("r2", 30);
    latch->open();
    run_until([&] { return granted->has_value(); });
    *c.step = nullptr;

    ASSERT_TRUE(granted->value().has_value());
    // The grant has to look at the state again after its window steps. With r2 pending, a check
    // for just any request would not do: it must see that r1 is no longer the current one.
    EXPECT_EQ(granted->value()->text(), "request not found or already resolved: request_id=r1 przestal byc aktualny");
    for (const auto& entry : journal) EXPECT_NE(entry.rfind("consent:granted", 0), 0u) << entry;
    if (c.new_request) {
      EXPECT_TRUE(is_requested(state(), "r2"));
    } else {
      EXPECT_EQ(state(), ConsentState(Idle{}));
    }
    // The overlay is not left showing.
    const auto shown = std::find(journal.rbegin(), journal.rend(), "overlay.show Pani Ania");
    // The search runs from the back, so a smaller iterator means a later entry: the last close
    // must come after the last show. If the overlay was never shown, shown is rend() and the
    // comparison holds as well.
    const auto closed = std::find(journal.rbegin(), journal.rend(), "overlay.close");
    ASSERT_NE(closed, journal.rend());
    EXPECT_LT(closed, shown);
    settle_calls();
    std::vector<std::string> sent;
    for (std::size_t i = requests_before; i < server->requests().size(); ++i) sent.push_back(server->requests()[i].target);
    // Both the revoke and the overtaken grant know of cs-1, yet it is to be closed once: one grant
    // and one revoke in this case, in that order.
    EXPECT_EQ(sent, (std::vector<std::string>{std::string(kGrantPath), std::string(kRevokePath)}));
    EXPECT_TRUE(logged("WARN", "on_grant: zgoda cofnieta przed ogloszeniem — consent:granted nie zostaje wyslany "
                               "request_id=r1 control_session_id=cs-1"));
    if (c.new_request) run(manager->revoke("test_cleanup"));
  }
}

TEST_F(ConsentManagerTest, GrantPostsWithTokenAndDeviceThenGoesActive) {
  request_pending("r1", 30);
  // The grant's cancel signal is not kept for a timer that starts waiting later. Without this turn
  // of the loop the timer could miss it, and the last two checks would wait in vain.
  settle();  // the timer is waiting now
  journal.clear();
  auto failed = run(manager->on_grant("r1"));
  ASSERT_FALSE(failed.has_value()) << failed->text();

  EXPECT_EQ(state(), ConsentState(Active{"cs-1", "r1", "u9", "s1"}));
  ASSERT_EQ(server->requests().size(), 1u);
  const auto post = server->requests()[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, kGrantPath);
  EXPECT_EQ(post.header("Authorization"), "Bearer " + std::string(kAccessToken));
  EXPECT_EQ(post.header("X-Zelbra-Device-Id"), std::string(kDeviceId));
  // The ids travel in the path and the credentials in the headers, so there is nothing to put in
  // the body.
  EXPECT_EQ(post.body, "");
  // The consent window is gone and the overlay is up before the grant is announced, so whoever
  // reacts to the event finds the student's stop control already on screen.
  EXPECT_EQ(journal, (std::vector<std::string>{
                         "consent.close", "overlay.show Pani Ania",
                         R"(consent:granted {"controlSessionId":"cs-1","controllerName":"Pani Ania","sessionId":"s1"})"}));
  EXPECT_TRUE(logged("INFO", "POST grant → backend url=" + base_url + std::string(kGrantPath)));
  EXPECT_TRUE(logged("INFO", "grant accepted by backend control_session_id=cs-1"));
  // The grant woke the waiting timer.
  run_until([&] { return manager->running_timers() == 0; });
  EXPECT_TRUE(logged("DEBUG", "consent timer cancelled request_id=r1"));
}

TEST_F(ConsentManagerTest, GrantForAnUnknownRequestIsNotFound) {
  auto idle = run(manager->on_grant("zzz"));
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->kind, ConsentError::Kind::NotFound);
  EXPECT_EQ(idle->text(), "request not found or already resolved: request_id=zzz state=Idle");
  EXPECT_TRUE(logged("WARN",
                     "on_grant: request_id nie pasuje do stanu Requested — grant zignorowany (możliwy zgubiony event "
                     "consent:request) passed_request_id=zzz state=Idle"));

  request_pending("r1", 30);
  auto other = run(manager->on_grant("r2"));
  ASSERT_TRUE(other.has_value());
  // The refusal names the state it met, Idle above and r1's Requested here. In neither case is
  // anything sent, and r1 keeps waiting for its own answer.
  EXPECT_EQ(other->text(), "request not found or already resolved: request_id=r2 state=" + render(state()));
  EXPECT_TRUE(is_requested(state(), "r1"));
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(ConsentManagerTest, FailedGrantsReleaseToIdleWithTheirTexts) {
  struct Case {
    const char* name;
    Reply reply;
    // Left empty where the wording comes from the JSON parser or the transport; then the kind and
    // the log line are checked without the text.
    std::string error;       // after "backend POST failed: "
    const char* log_line;    // a line the failure writes
  };
  // Long enough to be cut: of the 1000 characters the error keeps the first 256 and adds an
  // ellipsis.
  const std::string long_body(1000, 'b');
  const Case cases[] = {
      {"forbidden", json_reply(403, "nie twoja lekcja"), "status 403 Forbidden: nie twoja lekcja",
       "ERROR zelbra_desktop_lib::consent: grant POST rejected by backend status=\"403 Forbidden\""},
      {"unknown status", json_reply(599, ""), "status 599 <unknown status code>: ",
       "ERROR zelbra_desktop_lib::consent: grant POST rejected by backend status=\"599 <unknown status code>\""},
      {"long body", json_reply(500, long_body), "status 500 Internal Server Error: " + long_body.substr(0, 256) + "…",
       "grant POST rejected by backend"},
      {"not json", json_reply(200, "<html>"), "", "ERROR zelbra_desktop_lib::consent: grant response parse failed"},
      {"no id", json_reply(201, R"({"startedAt":"t"})"), "missing field `controlSessionId`",
       "ERROR zelbra_desktop_lib::consent: grant response parse failed error=\"missing field `controlSessionId`\""},
      {"dropped", Reply{.close_without_answer = true}, "", "ERROR zelbra_desktop_lib::consent: grant POST transport error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is copied into the script because the server's thread calls it.
    script(grant_reply, [reply = c.reply](const Request&) { return reply; });
    request_pending("r1", 30);
    journal.clear();
    auto failed = run(manager->on_grant("r1"));
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->kind, ConsentError::Kind::BackendPost);
    if (!c.error.empty()) {
      EXPECT_EQ(failed->text(), "backend POST failed: " + c.error);
    }
    EXPECT_TRUE(capture.contains(c.log_line));
    // A 200 with an unreadable body and a 201 without an id count as failures too, since there is
    // no control session to refer to. Release to Idle is also what lets the next case send r1
    // again.
    EXPECT_EQ(state(), ConsentState(Idle{}));
    // The local stop comes first and the event last, so pages hear of the failure when nothing is
    // left running or open.
    EXPECT_EQ(journal, (std::vector<std::string>{"stop.local", "consent.close", "overlay.close",
                                                 R"(consent:revoked {"reason":"grant_failed"})"}));
    EXPECT_TRUE(logged("ERROR", "on_grant: backend odrzucil grant — zwalniam stan zgody error="));
    EXPECT_TRUE(logged("INFO", "stan zgody zwolniony do Idle reason=grant_failed"));
  }
}

TEST_F(ConsentManagerTest, GrantWithoutCredentialsSendsNothing) {
  const std::string missing =
      "backend POST failed: brak tokenu lub identyfikatora urzadzenia — nie moge potwierdzic zgody w backendzie";
  // No device id.
  device->clear();
  request_pending("r1", 30);
  auto no_device = run(manager->on_grant("r1"));
  ASSERT_TRUE(no_device.has_value());
  EXPECT_EQ(no_device->text(), missing);
  EXPECT_EQ(state(), ConsentState(Idle{}));
  EXPECT_TRUE(journal_has(R"(consent:revoked {"reason":"grant_failed"})"));

  // Signed out: no token.
  device->set(*auth::Uuid::parse(kDeviceId));
  // The new service has nobody signed in. The manager was built with the old one, so it has to be
  // made again to see the change.
  auth = make_auth();
  manager = make_manager({});
  request_pending("r1", 30);
  auto no_token = run(manager->on_grant("r1"));
  ASSERT_TRUE(no_token.has_value());
  EXPECT_EQ(no_token->text(), missing);
  EXPECT_TRUE(logged("WARN", "consent: get_access_token failed error="));

  // Covers both halves of the test: a grant lacking the device id or the token must be stopped
  // before any consent call leaves.
  for (const auto& target : targets()) EXPECT_EQ(target.find("/api/live-sessions"), std::string::npos) << target;
}

// A timeout that fires while the grant is on its way. The grant's cancel signal
// comes before the timer waits (it is not remembered), the timer denies, and only
// then does the back end answer the grant: the control session it opened is revoked.
TEST_F(ConsentManagerTest, AStaleGrantIsCompensated) {
  auto grant_server = grant_answered_after("consent:denied");
  next_bases = {grant_server->origin()};  // the grant; deny and revoke go to the main server
  // A request that runs out in milliseconds but whose deadline the test's clock never
  // reaches, so the grant is still in time.
  manager = make_manager({.timeout_unit = 5ms});

  auto outcome = start(manager->on_control_request(request("r1", 1)));
  // Same turn of the loop as the request: the timer task has not started waiting.
  auto granted = start(manager->on_grant("r1"));
  run_until([&] { return granted->has_value(); });
  ASSERT_TRUE(outcome->has_value());
  // An empty inner value: the request itself was accepted, even though it timed out later.
  EXPECT_FALSE(outcome->value().has_value());

  ASSERT_TRUE(granted->value().has_value());
  EXPECT_EQ(granted->value()->kind, ConsentError::Kind::NotFound);
  EXPECT_EQ(granted->value()->text(), "request not found or already resolved: request_id=r1 przestal byc aktualny");
  EXPECT_EQ(state(), ConsentState(Idle{}));
  EXPECT_EQ(grant_server->requests().size(), 1u);
  settle_calls();
  // The timer's deny and the grant's revoke are separate calls, and the revoke is not the only one
  // to wait for.
  run_until([&] { return server->requests().size() == 2; });
  auto sent = targets();
  // The two may arrive in either order. Sorting puts the control-requests path before the
  // control-sessions path.
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(sent, (std::vector<std::string>{"POST " + std::string(kDenyPath), "POST " + std::string(kRevokePath)}));
  for (const auto& r : server->requests()) EXPECT_EQ(r.header("Authorization"), "Bearer " + std::string(kAccessToken));
  EXPECT_TRUE(journal_has(R"(consent:denied {"requestId":"r1","reason":"timeout"})"));
  EXPECT_EQ(journal.back(), R"(consent:revoked {"reason":"grant_stale"})");
  EXPECT_FALSE(journal_has(R"(consent:granted {"controlSessionId":"cs-1","controllerName":"Pani Ania","sessionId":"s1"})"));
  EXPECT_TRUE(logged("WARN", "on_grant: prosba przestala byc aktualna w trakcie POST — cofam sesje kontrolna request_id=r1"));
  EXPECT_TRUE(logged("INFO", "stan zgody zwolniony do Idle reason=grant_stale"));
  EXPECT_FALSE(logged("DEBUG", "consent timer cancelled"));
}

TEST_F(ConsentManagerTest, AFailedCompensationIsLoggedAndStillReleases) {
  // The revoke is refused on every attempt, so the clean-up of the granted control session runs
  // through its whole retry budget.
  script(revoke_reply, [](const Request&) { return json_reply(502, "down"); });
  auto grant_server = grant_answered_after("consent:revoked");
  next_bases = {grant_server->origin()};
  request_pending("r1", 30);
  auto granted = start(manager->on_grant("r1"));
  // The revoke below must come after the grant has left and before it is answered. The answer is
  // held until consent:revoked goes out, which that revoke brings about.
  run_until([&] { return grant_server->requests().size() == 1; });
  run(manager->revoke("session_ended"));  // pending, so no back-end call
  run_until([&] { return granted->has_value(); });
  ASSERT_TRUE(granted->value().has_value());
  settle_calls();
  // Five attempts and then one line. It names the status but not the body, unlike the grant's
  // error text.
  EXPECT_TRUE(logged("ERROR", "cofniecie osieroconej sesji kontrolnej nieudane error=\"status 502 Bad Gateway\" attempts=5"));
  EXPECT_EQ(journal.back(), R"(consent:revoked {"reason":"grant_stale"})");
  EXPECT_EQ(state(), ConsentState(Idle{}));
}

// --- deny ------------------------------------------------------------------------------

TEST_F(ConsentManagerTest, DenyPostsClosesTheWindowAndAnnounces) {
  request_pending("r1", 30);
  journal.clear();
  run(manager->on_deny("r1", false));
  EXPECT_EQ(state(), ConsentState(Idle{}));
  // Counted straight after on_deny() without settle_calls(), so the deny's POST is expected to
  // have arrived by the time on_deny() completes.
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].target, kDenyPath);
  EXPECT_EQ(server->requests()[0].header("X-Zelbra-Device-Id"), std::string(kDeviceId));
  EXPECT_EQ(journal, (std::vector<std::string>{"consent.close",
                                               R"(consent:denied {"requestId":"r1","reason":"controllee_denied"})"}));
}

TEST_F(ConsentManagerTest, DenyForARequestNotPendingDoesNothing) {
  run(manager->on_deny("r1", false));
  request_pending("r1", 30);
  journal.clear();
  // The log is compared from here on: a deny for another request must not even write a consent
  // line.
  const auto lines_before = capture.lines().size();
  run(manager->on_deny("r2", false));
  EXPECT_TRUE(is_requested(state(), "r1"));
  EXPECT_TRUE(journal.empty());
  EXPECT_TRUE(server->requests().empty());
  for (std::size_t i = lines_before; i < capture.lines().size(); ++i) {
    EXPECT_EQ(capture.lines()[i].find("zelbra_desktop_lib::consent:"), std::string::npos) << capture.lines()[i];
  }
}

TEST_F(ConsentManagerTest, BackEndFailuresNeverBlockTheLocalDeny) {
  struct Case {
    const char* name;
    // Called once the request is pending, so the failure meets the deny and not the request.
    std::function<void()> arrange;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"rejected", [&] { script(deny_reply, [](const Request&) { return json_reply(409, "already granted"); }); },
       {"ERROR zelbra_desktop_lib::consent: deny POST rejected by backend status=\"409 Conflict\" body=\"already "
        "granted\" url=",
        "ERROR zelbra_desktop_lib::consent: POST deny failed — continuing local state reset error=\"status 409 "
        "Conflict: already granted\""}},
      {"no device", [&] { device->clear(); },
       {"ERROR zelbra_desktop_lib::consent: POST deny failed — continuing local state reset error=\"brak tokenu lub "
        "identyfikatora urzadzenia\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    request_pending("r1", 30);
    c.arrange();
    run(manager->on_deny("r1", false));
    // The student's refusal holds whatever the back end says. The error is logged, and the state
    // and the event are the same as after a successful POST.
    EXPECT_EQ(state(), ConsentState(Idle{}));
    EXPECT_EQ(journal.back(), R"(consent:denied {"requestId":"r1","reason":"controllee_denied"})");
    for (const auto& line : c.lines) EXPECT_TRUE(capture.contains(line)) << line;
  }
}

// The student's last word wins. A deny while the grant is on its way settles at once:
// the grant then finds the request gone and closes the control session it opened.
TEST_F(ConsentManagerTest, ADenyWhileTheGrantIsOnItsWayWins) {
  auto grant_server = grant_answered_after("consent:denied");
  request_pending("r1", 30);
  // Queued just before the grant, so the grant takes this address and the deny and revoke that
  // follow go to the main server.
  next_bases = {grant_server->origin()};
  auto granted = start(manager->on_grant("r1"));
  // The deny has to come while the grant is at the back end; any earlier and the grant would be
  // refused without a POST.
  run_until([&] { return grant_server->requests().size() == 1; });
  run(manager->on_deny("r1", false));
  EXPECT_EQ(state(), ConsentState(Idle{})) << "settled before the back end answered either call";
  run_until([&] { return granted->has_value(); });
  ASSERT_TRUE(granted->value().has_value());
  settle_calls();
  EXPECT_EQ(state(), ConsentState(Idle{}));
  EXPECT_FALSE(journal_has(R"(consent:granted {"controlSessionId":"cs-1","controllerName":"Pani Ania","sessionId":"s1"})"));
  EXPECT_TRUE(journal_has(R"(consent:denied {"requestId":"r1","reason":"controllee_denied"})"));
  auto sent = targets();
  // Searched for instead of compared with a full list, because the deny's own POST is there too
  // and their order is not fixed.
  EXPECT_NE(std::find(sent.begin(), sent.end(), "POST " + std::string(kRevokePath)), sent.end())
      << "the control session the grant opened is closed";
}

// The grant won the race (control is Active) and the student's deny of the same
// request comes after it: control ends.
TEST_F(ConsentManagerTest, ADenyAfterTheGrantOfTheSameRequestEndsControl) {
  make_active();
  journal.clear();
  run(manager->on_deny("r1", false));
  EXPECT_EQ(state(), ConsentState(Idle{}));
  // No consent.close here: that window went away with the grant. Ending control takes the steps of
  // a revoke, with the deny's reason in the event.
  EXPECT_EQ(journal, (std::vector<std::string>{"stop.local", "overlay.close",
                                               R"(consent:revoked {"reason":"controllee_denied"})"}));
  settle_calls();
  EXPECT_EQ(targets().back(), "POST " + std::string(kRevokePath));
  // A timer's deny of that request is not the student's word.
  make_active();
  // The second argument marks a deny that comes from the timer. Control that was granted in time
  // must survive it, whereas false, the student's own deny, ended it above.
  run(manager->on_deny("r1", true));
  EXPECT_TRUE(std::holds_alternative<Active>(state()));
}

// --- revoke ----------------------------------------------------------------------------

TEST_F(ConsentManagerTest, RevokeWhileActiveTellsTheBackEnd) {
  make_active();
  journal.clear();
  const auto requests_before = server->requests().size();
  run(manager->revoke("controllee_stopped"));
  EXPECT_EQ(state(), ConsentState(Idle{}));
  // Everything local first: the back end is told after the student sees control end.
  EXPECT_EQ(journal, (std::vector<std::string>{"stop.local", "overlay.close",
                                               R"(consent:revoked {"reason":"controllee_stopped"})"}));
  // The POST is sent in the background and may not have reached the server when revoke() returns,
  // so the count is read after it has settled.
  settle_calls();
  ASSERT_EQ(server->requests().size(), requests_before + 1);
  EXPECT_EQ(targets().back(), "POST " + std::string(kRevokePath));
  EXPECT_EQ(server->requests().back().header("Authorization"), "Bearer " + std::string(kAccessToken));
  EXPECT_TRUE(logged("INFO", "control session revoked reason=controllee_stopped"));
}

TEST_F(ConsentManagerTest, RevokeWithoutActiveControlStillAnnounces) {
  // Idle.
  run(manager->revoke("logout"));
  EXPECT_TRUE(journal_has(R"(consent:revoked {"reason":"logout"})"));
  EXPECT_TRUE(logged("INFO", "control session revoked reason=logout"));
  // Pending: dropped, the window stays open and its later deny is a no-op.
  request_pending("r1", 30);
  journal.clear();
  run(manager->revoke("controller_revoked"));
  EXPECT_EQ(state(), ConsentState(Idle{}));
  EXPECT_FALSE(journal_has("consent.close"));
  run(manager->on_deny("r1", false));
  // Compared after the late deny: the exact list shows that it added neither a window step nor a
  // consent:denied event.
  EXPECT_EQ(journal, (std::vector<std::string>{"stop.local", "overlay.close",
                                               R"(consent:revoked {"reason":"controller_revoked"})"}));
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(ConsentManagerTest, AFailedBackEndRevokeIsRetriedAndNeverBringsControlBack) {
  // Atomic because the script counts it down on the server's thread. It is a local taken by
  // reference, so the calls that use it must be over before the test ends; settle_calls() sees to
  // that.
  std::atomic<int> failures_left = 2;
  script(revoke_reply, [&failures_left](const Request&) {
    // The value before the decrement decides: 2 and 1 give a 500, 0 gives a 200. That makes three
    // revoke requests, the first and two retries.
    return failures_left-- > 0 ? json_reply(500, "secret-body-not-read") : json_reply(200, "{}");
  });
  make_active();
  journal.clear();
  run(manager->revoke("screen_share_failed"));
  EXPECT_EQ(state(), ConsentState(Idle{}));
  EXPECT_TRUE(journal_has(R"(consent:revoked {"reason":"screen_share_failed"})"));
  settle_calls();
  std::size_t revokes = 0;
  for (const auto& target : targets()) revokes += target.ends_with("/revoke");
  EXPECT_EQ(revokes, 3u);
  EXPECT_TRUE(logged("WARN", "POST revoke nieudany — ponowie w tle error=\"status 500 Internal Server Error\" attempt=1"));
  // The body of a refused revoke stays out of the log. It also carries the marker that TearDown()
  // looks for.
  EXPECT_FALSE(capture.contains("secret-body-not-read"));
  EXPECT_EQ(state(), ConsentState(Idle{}));
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "stop.local"), 1) << "the retries touch nothing local";

  // A back end that never answers well: given up after the last attempt, logged once.
  script(revoke_reply, [](const Request&) { return json_reply(500, "down"); });
  make_active();
  run(manager->revoke("screen_share_failed"));
  settle_calls();
  EXPECT_TRUE(logged("ERROR",
                     "POST revoke failed — continuing local state reset error=\"status 500 Internal Server Error\" "
                     "attempts=5"));
}

TEST_F(ConsentManagerTest, ScreenSharingIsAnnounced) {
  // A plain call, not a coroutine: the event is in the journal without a turn of the loop.
  manager->emit_screen_sharing(true);
  EXPECT_EQ(journal.back(), "screen:sharing true");
  manager->emit_screen_sharing(false);
  EXPECT_EQ(journal.back(), "screen:sharing false");
}

// --- commands --------------------------------------------------------------------------

class ConsentCommandsTest : public ConsentManagerTest {
 public:
  void SetUp() override {
    // The base class builds the manager and the io_context that the lines below hand over, so it
    // must run first.
    ConsentManagerTest::SetUp();
    router = std::make_unique<CommandRouter>(ctx.get_executor());
    router->allow_origin("zelbra-app://app");
    // The application's own permission table, so a command in these tests has to come from the
    // window that may call it.
    register_window_permissions(*router);
    register_consent_commands(*router, manager);
  }

  CommandResult call(std::string window, std::string command, boost::json::value args = boost::json::object()) {
    std::optional<CommandResult> reply;
    router->dispatch(Invocation{std::move(window), "zelbra-app://app", std::move(command), std::move(args)},
                     [&reply](CommandResult result) { reply.emplace(std::move(result)); });
    // Turns the loop just until the reply is there. Running it until no work is left would sit
    // through a pending request's 30 s timer.
    run_until([&] { return reply.has_value(); });
    return std::move(*reply);
  }

  std::unique_ptr<CommandRouter> router;
};

TEST_F(ConsentCommandsTest, ConsentWindowCommands) {
  auto none = call("consent", "get_pending_consent");
  ASSERT_TRUE(none.ok());
  // No pending request is a normal answer, null, and not an error.
  EXPECT_TRUE(none->is_null());

  request_pending("r1", 30);
  // 30,000 - 12,400 = 17,600 ms are left, so the page is told 17 and its countdown continues where
  // the request stands instead of starting again at 30.
  now_ms = kStartMs + 12'400;
  auto pending = call("consent", "get_pending_consent");
  ASSERT_TRUE(pending.ok());
  EXPECT_EQ(json::serialize(*pending),
            R"({"requestId":"r1","controllerUserId":"u9","controllerName":"Pani Ania","sessionId":"s1","timeoutSec":17})");

  auto unknown = call("consent", "grant_control", boost::json::object{{"requestId", "zzz"}});
  ASSERT_FALSE(unknown.ok());
  // The manager's own text reaches the page unchanged, with nothing put in front of it.
  EXPECT_EQ(unknown.error().rfind("request not found or already resolved: request_id=zzz state=Requested {", 0), 0u);

  auto missing = call("consent", "grant_control");
  ASSERT_FALSE(missing.ok());
  // The argument's name must be in the message, so the caller can tell what was left out.
  EXPECT_NE(missing.error().find("requestId"), std::string::npos);

  auto granted = call("consent", "grant_control", boost::json::object{{"requestId", "r1"}});
  ASSERT_TRUE(granted.ok()) << granted.error();
  EXPECT_TRUE(granted->is_null());

  EXPECT_TRUE(std::holds_alternative<Active>(state()));
  // The page does not deny on its way out after a grant; a deny of the granted request
  // is the student's last word (the tray's item, clicked while the grant was under way).
  auto late_deny = call("consent", "deny_control", boost::json::object{{"requestId", "r1"}});
  ASSERT_TRUE(late_deny.ok());
  EXPECT_TRUE(late_deny->is_null());
  EXPECT_EQ(state(), ConsentState(Idle{}));
}

TEST_F(ConsentCommandsTest, ClosingTheWindowWithTheWindowManagerDeniesThePendingRequest) {
  testing::RecordingShell shell;
  // Closing a window is a plain callback, so the deny it leads to runs as a task in this group.
  // Waiting for running() to reach zero tells the test that it has finished.
  TaskGroup tasks(ctx.get_executor(), "test");
  deny_when_consent_window_closed(shell, tasks, manager);

  // Nothing pending: nothing to deny.
  shell.close_by_user("consent");
  run_until([&] { return tasks.running() == 0; });
  EXPECT_TRUE(server->requests().empty());

  request_pending("r1", 30);
  journal.clear();
  // The hook has to look at which window closed; reacting to this one would refuse a request the
  // student is still reading.
  shell.close_by_user("main");  // only the consent window answers the request
  run_until([&] { return tasks.running() == 0; });
  EXPECT_TRUE(is_requested(state(), "r1"));

  shell.close_by_user("consent");
  run_until([&] { return tasks.running() == 0; });
  EXPECT_EQ(state(), ConsentState(Idle{}));
  ASSERT_EQ(server->requests().size(), 1u);
  EXPECT_EQ(server->requests()[0].target, kDenyPath);
  // Denied by the student, not timed out.
  EXPECT_EQ(journal, (std::vector<std::string>{"consent.close",
                                               R"(consent:denied {"requestId":"r1","reason":"controllee_denied"})"}));
}

TEST_F(ConsentCommandsTest, ClosingTheBarByAnyOtherMeansThanStopEndsControl) {
  testing::RecordingShell shell;
  TaskGroup tasks(ctx.get_executor(), "test");
  // Without this hook, closing the overlay through the window manager would leave control active
  // with no stop button on screen.
  revoke_when_overlay_closed(shell, tasks, manager);

  make_active();
  journal.clear();
  shell.close_by_user("consent");  // another window: control goes on
  run_until([&] { return tasks.running() == 0; });
  EXPECT_TRUE(std::holds_alternative<Active>(state()));

  shell.close_by_user("overlay");
  run_until([&] { return tasks.running() == 0; });
  EXPECT_EQ(state(), ConsentState(Idle{}));
  // The steps are those of any other revoke; the reason alone tells that the overlay was closed
  // and not its button clicked.
  EXPECT_EQ(journal, (std::vector<std::string>{"stop.local", "overlay.close",
                                               R"(consent:revoked {"reason":"overlay_closed"})"}));
  settle_calls();
  EXPECT_EQ(targets().back(), "POST " + std::string(kRevokePath));
}

TEST_F(ConsentCommandsTest, OverlayStopAndWindowPermissions) {
  make_active();
  auto stopped = call("overlay", "overlay_revoke");
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped->is_null());
  // A second click, or one that comes after control has ended, must succeed quietly. It announces
  // the revoke again but has no control session to report to the back end.
  auto again = call("overlay", "overlay_revoke");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(state(), ConsentState(Idle{}));
  run(manager->settle_backend_calls(20s));
  // Only the first stop found control active and told the back end.
  std::size_t revokes = 0;
  for (const auto& target : targets()) revokes += target.ends_with("/revoke");
  EXPECT_EQ(revokes, 1u);
  EXPECT_EQ(journal.back(), R"(consent:revoked {"reason":"controllee_clicked_stop"})");

  EXPECT_FALSE(call("overlay", "grant_control", boost::json::object{{"requestId", "r1"}}).ok());
  // Control has ended, and overlay_revoke succeeded in that state a moment ago, so a failure here
  // comes from the window's permissions and not from the manager. The same goes for
  // get_pending_consent below, which would otherwise answer null.
  EXPECT_FALSE(call("consent", "overlay_revoke").ok());
  EXPECT_FALSE(call("main", "get_pending_consent").ok());
}

}  // namespace
}  // namespace zelbra::consent
