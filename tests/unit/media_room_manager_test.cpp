// The room manager over a recording room, a made-up capture source and a consent the
// test sets: joins, sharing with its retries, quality changes, the data channel's
// drop rules, and that no input and no published screen ever escape the consent.
#include "media/media_room_manager.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <functional>
#include <random>

#include "logging/log.hpp"
#include "support/fake_capturer.hpp"
#include "support/fake_clipboard.hpp"
#include "support/fake_room.hpp"
#include "support/fake_synthesizer.hpp"
#include "support/test_consent.hpp"
#include "support/run_coro.hpp"

namespace zelbra {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

std::string mousemove(double x, double y, int seq = 1) {
  return fmt::format(R"({{"t":"mousemove","x":{},"y":{},"seq":{},"ts":1}})", x, y, seq);
}

class RoomManagerTest : public ::testing::Test {
 public:
  void SetUp() override { make_manager(); }
  void TearDown() override {
    if (manager) run(manager->shutdown());
  }

  void make_manager(bool injector_available = true,
                    std::chrono::milliseconds ignored_log_period = std::chrono::minutes(1),
                    double input_rate = media::kInputRate, double input_burst = media::kInputBurst) {
    input->fail_creation(injector_available ? std::nullopt : std::optional<std::string>("no XTest"));
    auto capturer = std::make_unique<testing::FakeCapturer>(media::FrameSize{1512, 982});
    capture = capturer->shared;
    manager = media::MediaRoomManager::create(
        ctx.get_executor(),
        media::RoomManagerDeps{
            .create_room = [this]() -> Result<std::unique_ptr<media::Room>> {
              auto room = std::make_shared<testing::FakeRoom>();
              rooms.push_back(room);
              if (connect_failure) room->connect_failure = connect_failure;
              if (publish_failure) room->publish_failure = publish_failure;
              return std::unique_ptr<media::Room>(std::make_unique<testing::SharedFakeRoom>(room));
            },
            .capturer = std::unique_ptr<media::ScreenCapturer>(std::move(capturer)),
            .injector = std::make_shared<media::InputInjector>(testing::fake_synthesizer_factory(input), nullptr),
            .pointer = nullptr,
            .clipboard = nullptr,
            .consent = consent,
        },
        media::RoomManagerTimings{.share_retry = 20ms,
                                  .pump_retry = 20ms,
                                  .ignored_log_period = ignored_log_period,
                                  .input_rate = input_rate,
                                  .input_burst = input_burst});
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return testing::run_until_complete(ctx, std::move(task));
  }
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return testing::run_loop_until(ctx, done, limit);
  }
  void settle(std::chrono::milliseconds time = 60ms) {
    ctx.restart();
    ctx.run_for(time);
  }

  void grant(std::string session = "s-1", std::string controller = "teacher") {
    consent->set(media::ActiveControl{.session_id = std::move(session), .controller_user_id = std::move(controller)});
  }
  testing::FakeRoom& room(std::size_t i = 0) { return *rooms.at(i); }
  std::vector<std::string> sent_kinds(std::size_t i = 0) {
    std::vector<std::string> kinds;
    for (const auto& data : room(i).sent())
      kinds.push_back(std::string(boost::json::parse(data.payload).as_object().at("t").as_string()));
    return kinds;
  }
  std::vector<std::string> injected() { return input->calls(); }
  void deliver(std::string payload, std::string sender = "teacher", std::size_t i = 0) {
    asio::post(ctx, [&r = room(i), payload = std::move(payload), sender = std::move(sender)] {
      r.deliver(media::room_event::DataReceived{payload, sender});
    });
  }

  asio::io_context ctx;
  log::Capture logs;
  std::shared_ptr<testing::TestConsent> consent = std::make_shared<testing::TestConsent>();
  std::shared_ptr<testing::FakeInput> input = std::make_shared<testing::FakeInput>();
  std::shared_ptr<testing::FakeCapturer::Shared> capture;
  std::vector<std::shared_ptr<testing::FakeRoom>> rooms;  // every room the manager made
  std::optional<std::string> connect_failure, publish_failure;
  std::shared_ptr<media::MediaRoomManager> manager;
};

TEST_F(RoomManagerTest, JoiningTheSameRoomTwiceConnectsOnceAndAnotherRoomLeavesTheFirst) {
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "eyJhbGciOi.payload.sig")));
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "eyJhbGciOi.payload.sig")));
  EXPECT_EQ(rooms.size(), 1u);
  EXPECT_TRUE(logs.contains("join: już połączony — noop session_id=s-1"));
  EXPECT_TRUE(logs.contains("token_prefix=eyJhbGci"));
  EXPECT_FALSE(logs.contains("payload.sig"));
  // Nothing is published on join, and the controller learns the screen's size.
  EXPECT_EQ(room().calls(), (std::vector<std::string>{"connect wss://lk eyJhbGciOi.payload.sig"}));
  auto status = boost::json::parse(room().sent().at(0).payload).as_object();
  EXPECT_EQ(status.at("t"), "control_status");
  EXPECT_EQ(status.at("active"), false);
  EXPECT_EQ(status.at("screenWidth"), 1512);
  EXPECT_EQ(status.at("screenHeight"), 982);
  EXPECT_EQ(status.at("seq"), 1);

  // Under consent for the first lesson, a switch unpublishes and closes it first.
  grant("s-1");
  ASSERT_TRUE(run(manager->start_screen_share()));
  auto first = rooms.at(0);
  ASSERT_TRUE(run(manager->join("s-2", "wss://lk", "t2")));
  EXPECT_EQ(first->calls().back(), "close");
  EXPECT_TRUE(first->publications().empty());
  EXPECT_EQ(run(manager->current_session_id()), "s-2");
  EXPECT_TRUE(logs.contains("join: zmiana pokoju — zamykam poprzedni session_id=s-2"));
}

TEST_F(RoomManagerTest, JoinResumesSharingOnlyForTheConsentOfThatLesson) {
  grant("s-other");
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  EXPECT_TRUE(room().publications().empty());

  run(manager->leave());
  capture->calls.clear();
  consent->sharing_events.clear();
  grant("s-1");
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  ASSERT_EQ(room(1).publications().size(), 1u);
  EXPECT_EQ(room(1).calls().at(1), "publish_screen_track screen 1512x982 4000000 20");
  EXPECT_TRUE(logs.contains("join: zgoda nalezy do tej lekcji — wznawiam udostepnianie ekranu"));
  EXPECT_EQ(consent->sharing_events, (std::vector<bool>{true}));
  // Frames reach the published track through the pump.
  auto id = room(1).publications().at(0).id;
  EXPECT_TRUE(run_until([&] { return room(1).frames_pushed(id) >= 2; }));

  // A second start changes nothing.
  ASSERT_TRUE(run(manager->start_screen_share()));
  EXPECT_EQ(capture->calls, (std::vector<std::string>{"start 24"}));
}

TEST_F(RoomManagerTest, ConnectFailureIsReportedWithItsReason) {
  connect_failure = "401 unauthorized";
  auto joined = run(manager->join("s-1", "wss://lk", "t"));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "Room::connect: 401 unauthorized");
  EXPECT_EQ(run(manager->current_session_id()), std::nullopt);
}

TEST_F(RoomManagerTest, ThreeAttemptsThenOneShareFailed) {
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  grant("s-1");  // after the join, so the join does not share
  capture->failing_starts = 5;
  auto began = std::chrono::steady_clock::now();
  auto shared = run(manager->start_screen_share());
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error(), "no frames from the display");
  EXPECT_EQ(capture->calls, (std::vector<std::string>{"start 24", "start 24", "start 24"}));
  EXPECT_GE(took, 60ms) << "pauses of one and two retry steps";
  EXPECT_EQ(sent_kinds(), (std::vector<std::string>{"control_status", "share_failed"}));
  auto failed = boost::json::parse(room().sent().back().payload).as_object();
  EXPECT_EQ(failed.at("reason"), "no frames from the display");
  EXPECT_EQ(failed.at("seq"), 0);
  EXPECT_EQ(logs.count("uruchomienie udostępniania nieudane — ponawiam"), 3u);

  // A publishing error stops the capture it started.
  capture->calls.clear();
  capture->failing_starts = 0;
  rooms.at(0)->publish_failure = "track rejected";
  ASSERT_FALSE(run(manager->start_screen_share()));
  EXPECT_EQ(capture->calls, (std::vector<std::string>{"start 24", "stop", "start 24", "stop", "start 24", "stop"}));
  EXPECT_TRUE(logs.contains("publish_track: track rejected"));
}

// A refusal in the desktop's own dialog is an answer, not a fault: it is not asked again.
// Ending control first ends a start still waiting for that dialog.
TEST_F(RoomManagerTest, ARefusedStartIsNotRetriedAndTheEndOfControlInterruptsAStart) {
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  grant("s-1");
  capture->failing_starts = 5;
  capture->start_failure = fail(ErrorKind::Cancelled, "uczeń nie zgodził się na udostępnienie ekranu");
  auto shared = run(manager->start_screen_share());
  ASSERT_FALSE(shared);
  EXPECT_EQ(capture->calls, (std::vector<std::string>{"start 24"}));
  auto failed = boost::json::parse(room().sent().back().payload).as_object();
  EXPECT_EQ(failed.at("t"), "share_failed");
  EXPECT_EQ(failed.at("reason"), "uczeń nie zgodził się na udostępnienie ekranu");

  EXPECT_EQ(capture->interrupted_starts, 0);
  run(manager->end_control());
  EXPECT_EQ(capture->interrupted_starts, 1);
  run(manager->leave());
  EXPECT_EQ(capture->interrupted_starts, 2);
}

// The desktop took the screen back while it was shared: the teacher is told why and
// control ends, instead of a frozen picture with control still on.
TEST_F(RoomManagerTest, AScreenTheDesktopTookBackEndsControl) {
  grant("s-1");
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  ASSERT_FALSE(room().publications().empty());
  {
    std::lock_guard lock(capture->mutex);
    capture->lost = "udostępnianie ekranu zakończył pulpit ucznia";
  }
  ASSERT_TRUE(run_until([&] { return consent->revokes == std::vector<std::string>{"screen_share_failed"}; }));
  auto failed = boost::json::parse(room().sent().back().payload).as_object();
  EXPECT_EQ(failed.at("t"), "share_failed");
  EXPECT_EQ(failed.at("reason"), "udostępnianie ekranu zakończył pulpit ucznia");
  EXPECT_TRUE(logs.contains("the screen is gone — the pump ends"));
}

TEST_F(RoomManagerTest, QualityChangesRepublishOnlyWhenTheyChangeSomething) {
  // Before any publication the preset is only stored; the next publication uses it.
  run(manager->apply_quality(media::QualityPreset::Smooth));
  EXPECT_TRUE(logs.contains("quality set (will apply on next publish) level=Smooth"));
  grant();
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  EXPECT_EQ(room().calls().at(1), "publish_screen_track screen 1512x982 2500000 15");

  deliver(R"({"t":"quality","level":"sharp","seq":2,"ts":1})");
  ASSERT_TRUE(run_until([&] { return room().calls().size() >= 4; }));
  EXPECT_EQ(room().calls().at(2), "unpublish TR_screen_1");
  EXPECT_EQ(room().calls().at(3), "publish_screen_track screen 1512x982 6000000 24");
  EXPECT_TRUE(logs.contains("control: quality change requested lvl=Sharp"));
  EXPECT_TRUE(logs.contains("quality applied — screen re-published level=Sharp"));

  deliver(R"({"t":"quality","level":"sharp","seq":3,"ts":1})");
  settle(100ms);
  EXPECT_EQ(room().calls().size(), 4u) << "the same level again does nothing";
  // Upper case is not "sharp": Balanced.
  deliver(R"({"t":"quality","level":"SHARP","seq":4,"ts":1})");
  ASSERT_TRUE(run_until([&] { return room().calls().size() >= 6; }));
  EXPECT_EQ(room().calls().at(5), "publish_screen_track screen 1512x982 4000000 20");

  // A failed republish leaves the screen down and tells the controller why.
  room().publish_failure = "server gone";
  deliver(R"({"t":"quality","level":"smooth","seq":5,"ts":1})");
  ASSERT_TRUE(run_until([&] { return logs.contains("apply_quality: republish failed"); }));
  run_until([&] { return sent_kinds().back() == "share_failed"; });
  auto failed = boost::json::parse(room().sent().back().payload).as_object();
  EXPECT_EQ(failed.at("reason"), "republikacja po zmianie jakości nieudana: publish_track: server gone");
  EXPECT_TRUE(room().publications().empty());
  EXPECT_EQ(capture->calls.back(), "stop");
  // Nothing is shared any more, so control ends instead of going on with no screen.
  ASSERT_TRUE(run_until([&] { return !consent->revokes.empty(); }));
  EXPECT_EQ(consent->revokes, (std::vector<std::string>{"screen_share_failed"}));
}

TEST_F(RoomManagerTest, TheEndOfControlCancelsAQualityChangeInFlight) {
  grant();
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  ASSERT_TRUE(run_until([&] { return room().publications().size() == 1; }));
  room().publish_delay = 30s;  // the server is slow to answer the new track
  deliver(R"({"t":"quality","level":"sharp","seq":2,"ts":1})");
  ASSERT_TRUE(run_until([&] { return room().calls().back() == "publish_screen_track screen 1512x982 6000000 24"; }));

  // The student stops: the stop does not wait for the publication, and nothing comes back.
  consent->set(std::nullopt);
  const auto started = std::chrono::steady_clock::now();
  run(manager->end_control());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the stop waited for the publication";
  settle(200ms);
  EXPECT_TRUE(room().publications().empty());
  EXPECT_EQ(capture->calls.back(), "stop");
  const auto calls = room().calls();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("publish_screen_track"); }),
            2);
}

TEST_F(RoomManagerTest, AResolutionChangeIsToldToTheTeacherAndInputFollowsIt) {
  grant();
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  ASSERT_TRUE(run_until([&] { return room().frames_pushed("TR_screen_1") > 0; }));
  const auto kinds_before = sent_kinds();
  const auto statuses_before = std::count(kinds_before.begin(), kinds_before.end(), "control_status");
  {
    std::lock_guard lock(capture->mutex);
    capture->resized = media::FrameSize{800, 600};
  }
  ASSERT_TRUE(run_until([&] {
    auto kinds = sent_kinds();
    return std::count(kinds.begin(), kinds.end(), "control_status") > statuses_before;
  }));
  auto status = boost::json::parse(room().sent().back().payload).as_object();
  EXPECT_EQ(status.at("t"), "control_status");
  EXPECT_EQ(status.at("active"), true);
  EXPECT_EQ(status.at("screenWidth"), 800);
  EXPECT_EQ(status.at("screenHeight"), 600);
  // The teacher's pointer lands on the new size.
  deliver(R"({"t":"mousemove","x":0.5,"y":0.5,"seq":2,"ts":1})");
  ASSERT_TRUE(run_until([&] { return !injected().empty(); }));
  EXPECT_EQ(injected().back(), "move 400,300");
}

TEST_F(RoomManagerTest, DataChannelDropsWhatTheConsentDoesNotCover) {
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string payload, sender, warning;
  };
  std::vector<Case> cases{
      {"no consent", [&] { consent->set(std::nullopt); }, mousemove(0.5, 0.25), "teacher",
       "DataReceived while not Active — ignoring"},
      {"screen not published", [&] { grant(); }, mousemove(0.5, 0.25), "teacher",
       "DataReceived, ale ekran nie jest publikowany — ignoruję"},
      {"another participant",
       [&] {
         grant();
         ASSERT_TRUE(run(manager->start_screen_share()));
       },
       mousemove(0.5, 0.25), "student-2", "DataReceived from non-controller — ignoring from=student-2"},
      {"no sender", [] {}, mousemove(0.5, 0.25), "", "DataReceived from non-controller — ignoring"},
      {"not an input event", [] {}, R"({"t":"mousemove","x":0.5})", "teacher", "DataReceived: invalid InputEvent JSON"},
      {"controller of another consent", [&] { grant("s-1", "teacher-2"); }, mousemove(0.5, 0.25), "teacher",
       "DataReceived from non-controller — ignoring from=teacher"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    deliver(c.payload, c.sender);
    EXPECT_TRUE(run_until([&] { return logs.contains(c.warning); }));
    EXPECT_TRUE(injected().empty());
  }

  // The controller of the Active consent is obeyed, at the mapped point.
  grant("s-1", "teacher");
  deliver(mousemove(0.5, 0.25));
  ASSERT_TRUE(run_until([&] { return !injected().empty(); }));
  EXPECT_EQ(injected(), (std::vector<std::string>{"move 756,245"}));

  // "consent_revoke" goes to the consent manager instead of the injector.
  deliver(R"({"t":"consent_revoke","seq":9,"ts":1})");
  ASSERT_TRUE(run_until([&] { return consent->revokes.size() == 1; }));
  EXPECT_EQ(consent->revokes, (std::vector<std::string>{"controller_revoked"}));
  EXPECT_TRUE(logs.contains("received consent_revoke from controller"));
}

// The end of control stops the controller's input first: a paste being typed stops,
// what was queued behind it never runs, everything held is released; then the screen
// goes.
TEST_F(RoomManagerTest, EndingControlStopsInputFirstThenThePicture) {
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  grant("s-1", "teacher");
  ASSERT_TRUE(run(manager->start_screen_share()));
  {
    std::lock_guard lock(input->mutex);
    input->type_duration = 30s;  // each piece of the paste takes this long unless stopped
  }
  deliver(fmt::format(R"({{"t":"paste","text":"{}","mode":"type","seq":1,"ts":1}})", std::string(200, 'x')));
  deliver(mousemove(0.5, 0.5, 2));  // queued behind the paste
  ASSERT_TRUE(run_until([&] { return !injected().empty() && injected().back().starts_with("type_text"); }));

  consent->set(std::nullopt);
  const auto began = std::chrono::steady_clock::now();
  run(manager->end_control());
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "the paste was not interrupted";
  settle(100ms);
  const auto calls = injected();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("type_text"); }), 1)
      << "no further piece of the paste was typed";
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("move"); }), 0)
      << "the queued move never ran";
  EXPECT_EQ(calls.back(), "release_all");
  EXPECT_TRUE(room().publications().empty());
}

// The student's own mouse or keyboard comes first: the controller is paused (its held
// input released, releases still obeyed) and told, and told again when it may go on.
TEST_F(RoomManagerTest, TheStudentsOwnInputPausesTheController) {
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  grant("s-1", "teacher");
  ASSERT_TRUE(run(manager->start_screen_share()));
  auto notices = [&] {
    std::vector<std::string> codes;
    for (const auto& data : room().sent()) {
      auto message = boost::json::parse(data.payload).as_object();
      if (message.at("t") == "notice") codes.emplace_back(message.at("code").as_string());
    }
    return codes;
  };
  deliver(mousemove(0.25, 0.25, 1));
  ASSERT_TRUE(run_until([&] { return injected().size() == 1; }));
  run(manager->note_local_input());
  // This student's desktop has no clipboard to mirror: the controller was told first.
  ASSERT_TRUE(run_until([&] { return notices() == std::vector<std::string>{"clipboard_unavailable", "student_input"}; }));
  EXPECT_TRUE(room().sent().size() >= 2);
  bool told = false;
  for (const auto& data : room().sent())
    told = told || data.payload.find("Schowek ucznia nie jest przekazywany na tym pulpicie") != std::string::npos;
  EXPECT_TRUE(told);
  EXPECT_EQ(injected(), (std::vector<std::string>{"move 378,245", "release_all"}));

  deliver(mousemove(0.5, 0.5, 2));
  deliver(R"({"t":"keyup","code":"KeyA","mods":{},"seq":3,"ts":1})");
  ASSERT_TRUE(run_until([&] { return logs.contains("input nauczyciela pominiety"); }));
  ASSERT_TRUE(run_until([&] { return injected().size() >= 3; }));
  EXPECT_EQ(injected().at(2), "release_key 'a'") << "a release passes while paused";

  // Two seconds after the student's last input, the controller may go on.
  ASSERT_TRUE(run_until([&] { return notices().size() == 3; }, 10s));
  EXPECT_EQ(notices().back(), "student_input_end");
  deliver(mousemove(0.5, 0.5, 4));
  ASSERT_TRUE(run_until([&] { return injected().back() == "move 756,491"; }));
}

// A consent belongs to one lesson: granted for lesson A, it shares nothing, obeys
// nothing and reports control as off in lesson B's room.
TEST_F(RoomManagerTest, AConsentForAnotherLessonSharesAndObeysNothingHere) {
  ASSERT_TRUE(run(manager->join("s-B", "wss://lk", "t")));
  grant("s-A", "teacher");
  auto shared = run(manager->start_screen_share());
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.kind(), ErrorKind::Cancelled);
  EXPECT_TRUE(room().publications().empty());
  EXPECT_TRUE(capture->calls.empty()) << "the display is not even captured";
  EXPECT_EQ(run(manager->controller()), std::nullopt);
  EXPECT_EQ(run(manager->send_to_controller("{}", media::DataDelivery::Reliable)), std::nullopt);
  deliver(mousemove(0.5, 0.5), "teacher");
  ASSERT_TRUE(run_until([&] { return logs.contains("DataReceived while not Active — ignoring from=teacher"); }));
  EXPECT_TRUE(injected().empty());

  // The same consent in its own lesson's room works.
  grant("s-B", "teacher");
  ASSERT_TRUE(run(manager->start_screen_share()));
  EXPECT_EQ(run(manager->controller()), "teacher");
}

// The pointer, the clipboard and notices go to the controller alone, and only while
// the consent is still Active when the message goes out.
TEST_F(RoomManagerTest, PrivateMessagesGoToTheControllerAloneWhileControlLasts) {
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  grant("s-1", "teacher");
  auto sent = run(manager->send_to_controller(R"({"t":"cursor_pos"})", media::DataDelivery::Lossy));
  ASSERT_TRUE(sent.has_value());
  EXPECT_TRUE(sent->ok());
  run(manager->notify_controller("paste_skipped", "Pominięto 1 znak"));
  auto all = room().sent();
  ASSERT_GE(all.size(), 3u);
  EXPECT_TRUE(all[0].destinations.empty()) << "the status goes to everyone";
  EXPECT_EQ(all[1].destinations, (std::vector<std::string>{"teacher"}));
  EXPECT_EQ(all[2].destinations, (std::vector<std::string>{"teacher"}));
  EXPECT_EQ(boost::json::parse(all[2].payload).as_object().at("t"), "notice");

  consent->set(std::nullopt);
  EXPECT_EQ(run(manager->send_to_controller(R"({"t":"clipboard_changed"})", media::DataDelivery::Reliable)),
            std::nullopt);
  EXPECT_EQ(room().sent().size(), all.size()) << "nothing goes out once control has ended";
}

// A flood from the room: input beyond a human rate is dropped (releases never are),
// and ignored packets are logged once per sender and reason, not once each.
TEST_F(RoomManagerTest, FloodsAreBoundedAndIgnoredPacketsAreLoggedOnce) {
  // A low limit, so the flood is far over it however slowly this machine (or a
  // sanitizer) applies what passes.
  constexpr double kRate = 10, kBurst = 20;
  run(manager->shutdown());
  rooms.clear();
  make_manager(true, std::chrono::minutes(1), kRate, kBurst);
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  grant("s-1", "teacher");
  ASSERT_TRUE(run(manager->start_screen_share()));
  for (int i = 0; i < 200; ++i) deliver(mousemove(0.1, 0.1, i), "student-2");
  ASSERT_TRUE(run_until([&] { return logs.count("DataReceived from non-controller") >= 1; }));
  settle(200ms);
  EXPECT_EQ(logs.count("DataReceived from non-controller"), 1u);

  constexpr int kFlood = 500;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kFlood; ++i) deliver(mousemove(0.2, 0.2, i));
  deliver(R"({"t":"keyup","code":"KeyA","mods":{},"seq":1,"ts":1})");
  ASSERT_TRUE(run_until(
      [&] {
        auto calls = injected();
        return !calls.empty() && calls.back().starts_with("release_key");
      },
      120s));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  const auto calls = injected();
  const auto moves = std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("move"); });
  EXPECT_LE(moves, static_cast<long>(kBurst + kRate * seconds) + 1) << "no more than the limit allows";
  EXPECT_LT(moves, kFlood) << "the excess was dropped";
  EXPECT_GE(moves, static_cast<long>(kBurst));
  EXPECT_TRUE(logs.contains("input za szybki — nadmiar pominiety"));
}

TEST_F(RoomManagerTest, InputThatCannotBeAppliedWarnsTheTeacherOncePerPublication) {
  run(manager->shutdown());
  make_manager(/*injector_available=*/false);
  rooms.clear();
  grant();
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  for (int seq = 1; seq <= 3; ++seq) deliver(mousemove(0.1, 0.1, seq));
  ASSERT_TRUE(run_until([&] { return logs.count("input pominięty") >= 1 && sent_kinds().back() == "share_failed"; }));
  settle(100ms);
  auto kinds = sent_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "share_failed"), 1);
  auto warning = boost::json::parse(room().sent().back().payload).as_object();
  EXPECT_EQ(std::string_view(warning.at("reason").as_string()), media::kInputUnavailableReason);

  // A new publication may warn again.
  deliver(R"({"t":"quality","level":"sharp","seq":5,"ts":1})");
  ASSERT_TRUE(run_until([&] { return logs.contains("quality applied — screen re-published"); }));
  deliver(mousemove(0.2, 0.2, 6));
  ASSERT_TRUE(run_until([&] {
    auto now = sent_kinds();
    return std::count(now.begin(), now.end(), "share_failed") == 2;
  }));
}

TEST_F(RoomManagerTest, DisconnectsOfAnOldConnectionLeaveTheNewOneAlone) {
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  // The connection drops and the reconciler rejoins before the old loop has read the
  // disconnect: when it does, it must not tear down the new connection.
  auto first = rooms.at(0);
  auto rejoin = [&]() -> asio::awaitable<Result<void>> {
    first->deliver(media::room_event::Disconnected{"network"});
    co_return co_await manager->join("s-1", "wss://lk", "t");
  };
  ASSERT_TRUE(run(rejoin()));
  ASSERT_EQ(rooms.size(), 2u);
  ASSERT_TRUE(run_until([&] { return logs.contains("to polaczenie jest juz nieaktualne, nie sprzatam"); }));
  EXPECT_EQ(run(manager->current_session_id()), "s-1");
  EXPECT_EQ(room(1).state(), media::ConnectionState::Connected);

  // The current connection's disconnect leaves the room.
  asio::post(ctx, [this] { room(1).deliver(media::room_event::Disconnected{"server shutdown"}); });
  ASSERT_TRUE(run_until([&] { return logs.contains("Room disconnected — czyszczę stan, reconciler dołączy ponownie"); }));
  EXPECT_TRUE(run_until([&] { return logs.count("event loop ended") == 2; }));
  EXPECT_EQ(run(manager->current_session_id()), std::nullopt);
}

TEST_F(RoomManagerTest, LeavingAnotherSessionStaysInTheRoom) {
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  run(manager->leave_session("s-2"));
  EXPECT_EQ(run(manager->current_session_id()), "s-1");
  EXPECT_TRUE(logs.contains("leave_session: zakończona sesja to nie ta, w której jesteśmy — zostaję ended=s-2 joined=s-1"));
  run(manager->leave_session("s-1"));
  EXPECT_EQ(run(manager->current_session_id()), std::nullopt);
  EXPECT_EQ(room().calls().back(), "close");
}

TEST_F(RoomManagerTest, InputBeforeTheScreenSizeIsKnownIsSkipped) {
  run(manager->shutdown());
  auto capturer = std::make_unique<testing::FakeCapturer>(media::FrameSize{0, 0});
  manager = media::MediaRoomManager::create(
      ctx.get_executor(),
      media::RoomManagerDeps{
          .create_room = [this]() -> Result<std::unique_ptr<media::Room>> {
            auto r = std::make_shared<testing::FakeRoom>();
            rooms.push_back(r);
            return std::unique_ptr<media::Room>(std::make_unique<testing::SharedFakeRoom>(r));
          },
          .capturer = std::unique_ptr<media::ScreenCapturer>(std::move(capturer)),
          .injector = nullptr,
          .consent = consent,
      });
  rooms.clear();
  grant();
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  deliver(mousemove(0.5, 0.5));
  EXPECT_TRUE(run_until([&] { return logs.contains("inject skipped — screen dims not yet known"); }));
}

// Random interleavings of consent transitions, sharing starts and stops, and packets
// from the controller and from others. Whatever the order, input reaches the platform
// only under an Active consent of its sender with the screen published, and once the
// dust settles the screen is published only while a consent is Active.
TEST_F(RoomManagerTest, NoInputAndNoScreenEscapeTheConsent) {
  // Every ignored packet is logged here: the test counts them.
  run(manager->shutdown());
  rooms.clear();
  make_manager(true, 0ms);
  ASSERT_TRUE(run(manager->join("s-1", "wss://lk", "t")));
  auto joined = rooms.at(0);
  std::mutex senders_mutex;
  struct Sent {
    std::string sender;
    std::size_t unpublishes;  // the room's unpublish calls when the packet was delivered
  };
  std::map<int, Sent> sent;  // packet number → who sent it, and when
  std::vector<std::string> violations;
  {
    std::lock_guard lock(input->mutex);
    // Each packet types its own number, so the check knows whose input arrived.
    input->on_action = [&](const std::string& action) {
      if (!action.starts_with("type_text ")) return;
      int number = std::stoi(action.substr(10));
      Sent packet;
      {
        std::lock_guard lock(senders_mutex);
        packet = sent[number];
      }
      // The consent does not move while packets are in flight, so it is judged as it
      // is now. Sharing may: a stop that began after the packet was accepted may have
      // unpublished by the time it is typed, which is fine; a packet that found nothing
      // published, with no unpublish since it arrived, must not be applied.
      auto now = consent->current();
      if (!now || now->controller_user_id != packet.sender)
        violations.push_back(fmt::format("packet {} from '{}' applied without its consent", number, packet.sender));
      if (joined->publications().empty() && joined->unpublish_calls() == packet.unpublishes)
        violations.push_back(fmt::format("packet {} from '{}' applied unpublished", number, packet.sender));
    };
  }
  auto judged = [&] {
    return injected().size() + logs.count("DataReceived while not Active") +
           logs.count("DataReceived, ale ekran nie jest publikowany") + logs.count("DataReceived from non-controller");
  };
  // Starts and stops run as the orchestration runs them: in tasks of their own.
  int pending = 0;
  auto start = [&] {
    ++pending;
    asio::co_spawn(ctx, [&, m = manager]() -> asio::awaitable<void> {
      (void)co_await m->start_screen_share();
      --pending;
    }, asio::detached);
  };
  auto stop = [&] {
    ++pending;
    asio::co_spawn(ctx, [&, m = manager]() -> asio::awaitable<void> {
      co_await m->stop_screen_share();
      --pending;
    }, asio::detached);
  };
  // A slow display keeps each stop of sharing busy for a moment, so a start decided
  // before a revoke can queue behind the revoke's stop.
  capture->stop_delay = 3ms;

  std::mt19937 random(20261215);
  const std::vector<std::string> controllers{"teacher", "teacher-2"};
  const std::vector<std::string> senders{"teacher", "teacher-2", "student-2", ""};
  std::size_t packets = 0;
  for (int step = 0; step < 200; ++step) {
    auto controller = controllers[random() % controllers.size()];
    switch (random() % 7) {
      case 0:  // granted: the orchestration starts sharing
        grant("s-1", controller);
        start();
        break;
      case 1:  // revoked, denied or timed out: sharing stops
        consent->set(std::nullopt);
        stop();
        break;
      case 2:  // granted and revoked at once: the start and the stop race
        grant("s-1", controller);
        start();
        consent->set(std::nullopt);
        stop();
        break;
      case 3:  // revoked, and a new request granted right away
        consent->set(std::nullopt);
        stop();
        grant("s-1", controller);
        start();
        break;
      case 4:  // a start decided under the consent, overtaken by its revoke
        if (consent->current()) {
          consent->set(std::nullopt);
          stop();
          start();
        }
        break;
      default:  // only packets
        break;
    }
    for (int i = 0; i < 3; ++i) {
      auto sender = senders[random() % senders.size()];
      ++packets;
      auto payload = fmt::format(R"({{"t":"paste","text":"{}","seq":{},"ts":1}})", packets, packets);
      asio::post(ctx, [&, joined, sender, payload, number = static_cast<int>(packets)] {
        {
          std::lock_guard lock(senders_mutex);
          sent[number] = Sent{sender, joined->unpublish_calls()};
        }
        joined->deliver(media::room_event::DataReceived{payload, sender});
      });
    }
    // Every packet is judged before the consent moves on; starts and stops may still run.
    ASSERT_TRUE(run_until([&] { return judged() == packets; })) << "step " << step;
    if (random() % 4 == 0) {
      // Now and then everything settles: without a consent nothing may stay published.
      ASSERT_TRUE(run_until([&] { return pending == 0; }));
      if (!consent->current() && !joined->publications().empty())
        violations.push_back(fmt::format("screen published without a consent after step {}", step));
    }
  }
  settle(300ms);
  {
    std::lock_guard lock(input->mutex);
    input->on_action = nullptr;
  }
  EXPECT_EQ(violations, std::vector<std::string>{});
  EXPECT_GT(injected().size(), 10u) << "the obeyed path must be exercised too";
  EXPECT_GT(logs.count("DataReceived from non-controller"), 10u);
  if (!consent->current()) {
    EXPECT_TRUE(joined->publications().empty());
  }
  // And with no consent at all, nothing stays published.
  consent->set(std::nullopt);
  stop();
  settle(100ms);
  EXPECT_TRUE(joined->publications().empty());
}

}  // namespace
}  // namespace zelbra
