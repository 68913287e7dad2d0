#include "app/orchestration.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "consent/events.hpp"
#include "coordinator/events.hpp"
#include "logging/log.hpp"
#include "support/fake_room_manager.hpp"

namespace zelbra {
namespace {

using namespace std::chrono_literals;

// The listeners on a real event bus, with a recording room manager, consent and tray.
class OrchestrationTest : public ::testing::Test {
 public:
  void SetUp() override {
    deps->room = room;
    // The line is recorded before the failure is chosen, so a refused request still shows up in
    // consent.
    deps->on_control_request = [this](coordinator::ControlRequest request) -> boost::asio::awaitable<Result<void>> {
      consent.push_back("request " + request.request_id);
      if (request_failure) co_return fail(*request_failure);
      co_return Result<void>{};
    };
    deps->revoke_consent = [this](std::string reason) -> boost::asio::awaitable<Result<void>> {
      consent.push_back("revoke " + reason);
      co_return Result<void>{};
    };
    deps->consent_session_id = [this]() -> boost::asio::awaitable<std::optional<std::string>> {
      co_return consent_session;
    };
    // An empty active_control_session compares unequal to every id, which stands for no consent
    // being active.
    deps->consent_active = [this](std::string control_session_id) -> boost::asio::awaitable<bool> {
      co_return active_control_session == control_session_id;
    };
    // A missing offer is recorded as "idle menu", the tray without a pending request.
    deps->set_tray_consent = [this](std::optional<tray::ConsentOffer> offer) {
      tray.push_back(offer ? "consent " + offer->controller_name + " for " + offer->request_id : "idle menu");
    };
    deps->set_tray_sharing = [this](bool sharing) { tray.push_back(sharing ? "icon sharing" : "icon idle"); };
    // The lambdas capture this and read the fields when called, so a test may change
    // consent_session or request_failure after registration and the next event sees it.
    order = register_listeners(*bus, tasks, deps);
  }

  template <class Event>
  void emit(const Event& event) {
    bus->emit(event);
    // A context that ran out of work stays stopped, and without restart the next run_for would
    // return at once and leave the new event's coroutines unrun.
    ctx.restart();
    // The 50 ms is an upper bound; run_for returns sooner once no work is left.
    ctx.run_for(50ms);
  }

  boost::asio::io_context ctx;
  // Declared after ctx because it takes its executor; members are destroyed in reverse, so the
  // group also goes before the context.
  TaskGroup tasks{ctx.get_executor(), "test"};
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>();
  std::vector<std::string_view> order;
  log::Capture capture;
  std::shared_ptr<testing::FakeRoomManager> room = std::make_shared<testing::FakeRoomManager>();
  std::shared_ptr<OrchestrationDeps> deps = std::make_shared<OrchestrationDeps>();
  std::vector<std::string> consent;
  std::vector<std::string> tray;
  std::optional<std::string> consent_session;
  // Matches the "c" in the grants the tests emit, so sharing goes ahead unless a test changes it.
  std::optional<std::string> active_control_session = "c";
  std::optional<std::string> request_failure;
};

coordinator::SessionRecord session(std::string id) {
  return {std::move(id), "l", "r", "wss://lk", "tok", 1, "p"};
}

// Vector equality checks length and position, so a missing, extra or swapped listener fails here.
TEST_F(OrchestrationTest, ElevenListenersInTheirOrder) {
  EXPECT_EQ(order, (std::vector<std::string_view>{
                       "coordinator:control_request", "coordinator:control_revoke", "coordinator:session_active",
                       "desktop:join_session_requested", "desktop:leave_session_requested", "consent:request",
                       "consent:granted", "consent:revoked", "consent:denied", "coordinator:session_ended",
                       "screen:sharing"}));
}

TEST_F(OrchestrationTest, SessionAnnouncementsJoinAndLeaveRooms) {
  emit(coordinator::SessionActive{session("s-1")});
  EXPECT_TRUE(capture.contains("auto-join triggered by session_active push"));
  emit(coordinator::LeaveSessionRequested{"s-9"});
  EXPECT_EQ(room->calls(), (std::vector<std::string>{"join s-1 wss://lk tok", "leave_session s-9"}));

  // A failed join is expected to surface as a log entry carrying the room manager's error text.
  room->join_failure = "no route";
  emit(coordinator::JoinSessionRequested{session("s-3")});
  EXPECT_TRUE(capture.contains("RoomManager::join failed error=\"no route\""));
}

TEST_F(OrchestrationTest, SessionEndRevokesItsConsentAndLeavesOnlyItsRoom) {
  // Room and consent belong to different lessons here: ending s-2 revokes the consent but leaves
  // the s-1 room joined.
  room->set_current("s-1");
  consent_session = "s-2";
  emit(coordinator::SessionEnded{"s-2"});
  EXPECT_EQ(consent, (std::vector<std::string>{"revoke session_ended"}));
  EXPECT_TRUE(room->calls().empty());
  EXPECT_TRUE(capture.contains("session_ended dotyczy innej lekcji — z pokoju nie wychodze ended=s-2 joined=s-1"));

  emit(coordinator::SessionEnded{"s-1"});
  EXPECT_EQ(room->calls(), (std::vector<std::string>{"leave_session s-1"}));
  EXPECT_TRUE(capture.contains("session_ended: opuscilem pokoj lekcji session_id=s-1"));
  // Still one revoke, because the consent belongs to s-2 and the lesson that just ended is s-1.
  EXPECT_EQ(consent.size(), 1u);
}

TEST_F(OrchestrationTest, ConsentEventsDriveSharingAndTheTray) {
  emit(coordinator::ControlRequest{"q-1", "u", "Anna", "s-1", 30});
  // Set between the two requests, so q-1 succeeds and q-2 fails; both are recorded, and only the
  // failure is logged.
  request_failure = "unexpected state: Active";
  emit(coordinator::ControlRequest{"q-2", "u", "Anna", "s-1", 30});
  EXPECT_TRUE(capture.contains(R"(on_control_request failed error="unexpected state: Active")"));
  emit(coordinator::ControlRevoke{"s-1", "teacher_stopped"});
  EXPECT_EQ(consent, (std::vector<std::string>{"request q-1", "request q-2", "revoke teacher_stopped"}));

  // An empty controller name falls back to "Nauczyciel" in the tray, as the first expected line
  // shows.
  emit(consent::RequestPending{{"q-1", "u", "", "s-1", 30}});
  emit(consent::RequestPending{{"q-1", "u", "Anna", "s-1", 30}});
  emit(consent::Granted{"c", "Anna", "s-1"});
  emit(consent::ScreenSharing{false});
  emit(consent::ScreenSharing{true});
  emit(consent::Denied{"q-1", true});
  // The tray is compared once, after all six events, so this fixes the overall sequence of menu
  // and icon changes.
  EXPECT_EQ(tray, (std::vector<std::string>{"consent Nauczyciel for q-1", "consent Anna for q-1", "idle menu", "icon sharing",
                                            "icon idle", "icon sharing", "idle menu", "icon idle"}));
  EXPECT_EQ(room->calls(), (std::vector<std::string>{"start_screen_share", "stop_screen_share"}));
}

// A share that cannot start ends control; one the student refused in the desktop's own
// dialog ends it as the student's refusal.
TEST_F(OrchestrationTest, FailedShareAfterConsentRevokesIt) {
  struct Case {
    ErrorKind kind;
    const char* revoke;
  };
  for (const auto& [kind, revoke] : {Case{ErrorKind::Unavailable, "revoke screen_share_failed"},
                                     Case{ErrorKind::Cancelled, "revoke controllee_denied"}}) {
    // Both passes share one fixture, so the recorders are emptied to compare only the current
    // grant's lines.
    consent.clear();
    tray.clear();
    room->share_failure = "no display";
    // The error text is the same in both passes; the kind alone selects the revoke reason.
    room->share_failure_kind = kind;
    emit(consent::Granted{"c", "Anna", "s-1"});
    EXPECT_EQ(consent, (std::vector<std::string>{revoke}));
    EXPECT_EQ(tray, (std::vector<std::string>{"idle menu", "icon idle"}));
    EXPECT_TRUE(capture.contains("udostępnianie ekranu nie ruszyło mimo zgody ucznia error=\"no display\""));
  }
}

// A grant announced for a consent that has ended since (or that a newer consent has
// replaced) never starts sharing.
TEST_F(OrchestrationTest, ShareAfterConsentOnlyForTheConsentStillActive) {
  // No active id stands for a consent that ended, "c2" for one that replaced "c"; neither equals
  // the granted id.
  for (const auto& active : {std::optional<std::string>(), std::optional<std::string>("c2")}) {
    active_control_session = active;
    emit(consent::Granted{"c", "Anna", "s-1"});
    EXPECT_TRUE(room->calls().empty());
    EXPECT_TRUE(consent.empty());
    EXPECT_TRUE(capture.contains("zgoda juz nieaktualna — udostepnianie ekranu nie rusza control_session_id=c"));
  }
  // One line per pass: a stale grant still clears the offer from the menu, but the icon is not
  // touched.
  EXPECT_EQ(tray, (std::vector<std::string>{"idle menu", "idle menu"}));
}

}  // namespace
}  // namespace zelbra
