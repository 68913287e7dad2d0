#include "app/orchestration.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "logging/log.hpp"
#include "support/fake_room_manager.hpp"
#include "util/strict_json.hpp"

namespace zelbra {
namespace {

using namespace std::chrono_literals;

// The listeners on a real event bus, with a recording room manager, consent and tray.
class OrchestrationTest : public ::testing::Test {
 public:
  void SetUp() override {
    deps->room = room;
    deps->on_control_request = [this](boost::json::value payload) -> boost::asio::awaitable<Result<void>> {
      consent.push_back("request " + json::serialize(payload));
      if (!payload.is_object()) co_return fail("parse:invalid type: expected an object");
      co_return Result<void>{};
    };
    deps->revoke_consent = [this](std::string reason) -> boost::asio::awaitable<Result<void>> {
      consent.push_back("revoke " + reason);
      co_return Result<void>{};
    };
    deps->consent_session_id = [this]() -> boost::asio::awaitable<std::optional<std::string>> {
      co_return consent_session;
    };
    deps->set_tray_consent = [this](std::optional<std::string> name) {
      tray.push_back(name ? "consent " + *name : "idle menu");
    };
    deps->set_tray_sharing = [this](bool sharing) { tray.push_back(sharing ? "icon sharing" : "icon idle"); };
    deps->emit = [this](std::string_view event, const boost::json::value& payload) { return bus.emit(event, payload); };
    register_listeners(bus, tasks, deps);
  }

  void emit(std::string_view event, std::string payload) {
    ASSERT_TRUE(bus.emit(event, boost::json::parse(payload)));
    ctx.restart();
    ctx.run_for(50ms);
  }

  boost::asio::io_context ctx;
  TaskGroup tasks{ctx.get_executor(), "test"};
  EventBus bus;
  log::Capture capture;
  std::shared_ptr<testing::FakeRoomManager> room = std::make_shared<testing::FakeRoomManager>();
  std::shared_ptr<OrchestrationDeps> deps = std::make_shared<OrchestrationDeps>();
  std::vector<std::string> consent;
  std::vector<std::string> tray;
  std::optional<std::string> consent_session;
};

TEST_F(OrchestrationTest, SessionAnnouncementsJoinAndLeaveRooms) {
  emit("coordinator:session_active",
       R"({"sessionId":"s-1","lessonName":"l","roomName":"r","livekitUrl":"wss://lk","livekitToken":"tok","livekitExp":1,"participantIdentity":"p"})");
  EXPECT_TRUE(capture.contains("auto-join triggered by session_active push"));
  emit("desktop:join_session_requested", R"({"sessionId":"s-2"})");
  EXPECT_TRUE(capture.contains("bad join_session payload error=\"missing or invalid field `livekitUrl`\""));
  emit("desktop:leave_session_requested", R"("s-9")");
  emit("desktop:leave_session_requested", R"({"sessionId":"s-1"})");
  EXPECT_TRUE(capture.contains("leave_session bez id — wychodzę bezwarunkowo"));
  EXPECT_EQ(room->calls(), (std::vector<std::string>{"join s-1 wss://lk tok", "leave_session s-9", "leave"}));

  room->join_failure = "no route";
  emit("desktop:join_session_requested", R"({"sessionId":"s-3","livekitUrl":"u","livekitToken":"t"})");
  EXPECT_TRUE(capture.contains("RoomManager::join failed error=\"no route\""));
}

TEST_F(OrchestrationTest, SessionEndRevokesItsConsentAndLeavesOnlyItsRoom) {
  room->set_current("s-1");
  consent_session = "s-2";
  emit("coordinator:session_ended", R"({"sessionId":"s-2"})");
  EXPECT_EQ(consent, (std::vector<std::string>{"revoke session_ended"}));
  EXPECT_TRUE(room->calls().empty());
  EXPECT_TRUE(capture.contains("session_ended dotyczy innej lekcji — z pokoju nie wychodze ended=s-2 joined=s-1"));

  emit("coordinator:session_ended", R"({"sessionId":"s-1"})");
  EXPECT_EQ(room->calls(), (std::vector<std::string>{"leave_session s-1"}));
  EXPECT_TRUE(capture.contains("session_ended: opuscilem pokoj lekcji session_id=s-1"));

  emit("coordinator:session_ended", R"(["s-1"])");
  EXPECT_TRUE(capture.contains("session_ended bez czytelnego payloadu — ignoruje"));
  EXPECT_EQ(consent.size(), 1u);
}

TEST_F(OrchestrationTest, ConsentEventsDriveSharingAndTheTray) {
  emit("coordinator:control_request", R"({"requestId":"q-1"})");
  emit("coordinator:control_request", R"("nonsense")");
  EXPECT_TRUE(capture.contains(R"(bad control_request payload error="invalid type: expected an object")"));
  emit("coordinator:control_revoke", R"({"sessionId":"s-1"})");
  emit("coordinator:control_revoke", R"({"sessionId":"s-1","reason":"teacher_stopped"})");
  EXPECT_EQ(consent, (std::vector<std::string>{R"(request {"requestId":"q-1"})", R"(request "nonsense")",
                                               "revoke unknown", "revoke teacher_stopped"}));

  emit("consent:request", R"({"requestId":"q-1","controllerName":""})");
  emit("consent:request", R"({"requestId":"q-1","controllerName":"Anna"})");
  emit("consent:granted", R"({"controlSessionId":"c","controllerName":"Anna","sessionId":"s-1"})");
  emit("screen:sharing", "false");
  emit("screen:sharing", "true");
  emit("consent:denied", R"({"requestId":"q-1","reason":"timeout"})");
  EXPECT_EQ(tray, (std::vector<std::string>{"consent Nauczyciel", "consent Anna", "idle menu", "icon sharing",
                                            "icon idle", "icon sharing", "idle menu", "icon idle"}));
  EXPECT_EQ(room->calls(), (std::vector<std::string>{"start_screen_share", "stop_screen_share"}));
}

TEST_F(OrchestrationTest, FailedShareAfterConsentRevokesIt) {
  room->share_failure = "no display";
  emit("consent:granted", R"({"controlSessionId":"c","controllerName":"Anna","sessionId":"s-1"})");
  EXPECT_EQ(consent, (std::vector<std::string>{"revoke screen_share_failed"}));
  EXPECT_EQ(tray, (std::vector<std::string>{"idle menu", "icon idle"}));
  EXPECT_TRUE(capture.contains("udostępnianie ekranu nie ruszyło mimo zgody ucznia error=\"no display\""));
}

}  // namespace
}  // namespace zelbra
