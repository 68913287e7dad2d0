// The room adapter against a real LiveKit server: two rooms of this process, a student
// and a teacher, in one lesson. tests/integration/test_livekit_room.py starts the server
// in a network namespace, mints the tokens and runs this with them; without them the
// test is skipped.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "livekit/ffi/ffi_room.hpp"
#include "logging/log.hpp"
#include "support/run_coro.hpp"

namespace zelbra::livekit {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The next event that `wanted` accepts, or none within the bound.
asio::awaitable<std::optional<media::RoomEvent>> next_where(media::Room& room,
                                                            std::function<bool(const media::RoomEvent&)> wanted,
                                                            std::chrono::seconds bound = 20s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(bound);
  while (true) {
    auto next = co_await (room.next_event() || timer.async_wait(asio::use_awaitable));
    if (next.index() == 1) co_return std::nullopt;
    auto event = std::get<0>(std::move(next));
    if (!event || wanted(*event)) co_return event;
  }
}

// The next event that is not merely informational.
asio::awaitable<std::optional<media::RoomEvent>> next_significant(media::Room& room) {
  return next_where(room, [](const media::RoomEvent& e) { return !std::holds_alternative<media::room_event::Other>(e); });
}

class FfiRoomLive : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = env("ZELBRA_TEST_LIVEKIT_URL");
    student_token_ = env("ZELBRA_TEST_STUDENT_TOKEN");
    teacher_token_ = env("ZELBRA_TEST_TEACHER_TOKEN");
    if (url_.empty() || student_token_.empty() || teacher_token_.empty())
      GTEST_SKIP() << "needs a LiveKit server: run through tests/integration/test_livekit_room.py";
    if (!shared_client_) {
      // One library per process, opened once for the whole run.
      auto opened = FfiClient::open(ZELBRA_LIVEKIT_FFI_LIBRARY);
      ASSERT_TRUE(opened.ok()) << opened.error();
      shared_client_ = new std::shared_ptr<FfiClient>(*opened);
    }
    client_ = *shared_client_;
  }
  static void TearDownTestSuite() {
    delete shared_client_;
    shared_client_ = nullptr;
  }
  static inline std::shared_ptr<FfiClient>* shared_client_ = nullptr;

  template <class T>
  T run(asio::awaitable<T> task) {
    return testing::run_until_complete(ctx_, std::move(task));
  }

  asio::io_context ctx_;
  std::shared_ptr<FfiClient> client_;
  std::string url_, student_token_, teacher_token_;
};

TEST_F(FfiRoomLive, PublishesTheScreenAndExchangesDataWithTheTeacher) {
  log::Capture logs;
  FfiRoom student(client_);
  FfiRoom teacher(client_);

  auto joined = run(student.connect(url_, student_token_));
  ASSERT_TRUE(joined.ok()) << joined.error();
  EXPECT_FALSE(joined->name.empty());
  EXPECT_EQ(student.state(), media::ConnectionState::Connected);
  auto first = run(next_significant(student));
  ASSERT_TRUE(first && std::holds_alternative<media::room_event::Connected>(*first));
  ASSERT_TRUE(run(teacher.connect(url_, teacher_token_)).ok());
  auto teacher_first = run(next_significant(teacher));
  ASSERT_TRUE(teacher_first && std::holds_alternative<media::room_event::Connected>(*teacher_first));
  // The library names a packet's sender only once it knows them; the teacher's input
  // comes long after the join, so wait for the announcement as a lesson would.
  auto announced = run(next_where(student, [](const media::RoomEvent& e) {
    auto* other = std::get_if<media::room_event::Other>(&e);
    return other && other->name == "participant_connected";
  }));
  ASSERT_TRUE(announced) << "the teacher's arrival was not announced";

  // The screen track, and frames into it; none for a publication that is not live.
  auto sid = run(student.publish_screen_track({.name = "screen", .resolution = {320, 180},
                                               .max_bitrate = 1'000'000, .max_framerate = 15}));
  ASSERT_TRUE(sid.ok()) << sid.error();
  ASSERT_EQ(student.publications().size(), 1u);
  EXPECT_EQ(student.publications()[0].id, *sid);
  EXPECT_EQ(student.publications()[0].source, media::TrackSource::ScreenShare);
  std::vector<std::uint8_t> y(320 * 180, 81), u(160 * 90, 90), v(160 * 90, 240);
  media::I420Frame frame{.width = 320, .height = 180, .y = y, .u = u, .v = v,
                         .stride_y = 320, .stride_u = 160, .stride_v = 160, .timestamp_us = 1};
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(student.push_frame(*sid, frame).ok());
  EXPECT_FALSE(student.push_frame("TR_nope", frame).ok());

  // Data both ways, each naming its sender.
  ASSERT_TRUE(run(teacher.publish_data(R"({"t":"mousemove","x":0.5,"y":0.5})", media::DataDelivery::Reliable, {})).ok());
  auto received = run(next_significant(student));
  ASSERT_TRUE(received);
  auto* data = std::get_if<media::room_event::DataReceived>(&*received);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->payload, R"({"t":"mousemove","x":0.5,"y":0.5})");
  EXPECT_EQ(data->sender_identity, env("ZELBRA_TEST_TEACHER_IDENTITY"));
  // Addressed packets reach only the named participant: the first is for someone else.
  ASSERT_TRUE(run(student.publish_data("not for the teacher", media::DataDelivery::Reliable, {"someone-else"})).ok());
  ASSERT_TRUE(run(student.publish_data("ä€𝄞 " + std::string(4000, 'x'), media::DataDelivery::Reliable,
                                       {env("ZELBRA_TEST_TEACHER_IDENTITY")}))
                  .ok());
  auto back = run(next_significant(teacher));
  ASSERT_TRUE(back);
  data = std::get_if<media::room_event::DataReceived>(&*back);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->payload, "ä€𝄞 " + std::string(4000, 'x'));
  EXPECT_EQ(data->sender_identity, env("ZELBRA_TEST_STUDENT_IDENTITY"));

  // Unpublished: gone from the list, and frames are refused.
  ASSERT_TRUE(run(student.unpublish(*sid)).ok());
  EXPECT_TRUE(student.publications().empty());
  EXPECT_FALSE(student.push_frame(*sid, frame).ok());

  // Closed: the event stream ends, and operations fail instead of hanging.
  run(teacher.close());
  run(student.close());
  run(student.close());  // idempotent
  EXPECT_EQ(student.state(), media::ConnectionState::Disconnected);
  // What came before the close is still delivered, then nothing more.
  int drained = 0;
  while (run(student.next_event()).has_value()) ASSERT_LT(++drained, 100);
  EXPECT_FALSE(run(student.next_event()).has_value());
  EXPECT_FALSE(run(student.publish_data("x", media::DataDelivery::Reliable, {})).ok());

  // The tokens went to the library and nowhere else.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.find(student_token_), std::string::npos) << line;
    EXPECT_EQ(line.find(teacher_token_), std::string::npos) << line;
  }
}

TEST_F(FfiRoomLive, ARefusedTokenIsAnErrorThatDoesNotQuoteIt) {
  // Signed with another key: the server refuses it.
  const std::string forged = student_token_.substr(0, student_token_.rfind('.') + 1) + "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  FfiRoom room(client_, FfiRoomTimings{.connect = 5s, .operation = 5s});
  auto joined = run(room.connect(url_, forged));
  ASSERT_FALSE(joined.ok());
  EXPECT_FALSE(joined.error().empty());
  EXPECT_EQ(joined.error().find(forged), std::string::npos) << joined.error();
  EXPECT_EQ(joined.error().find(forged.substr(20, 40)), std::string::npos) << joined.error();
  EXPECT_EQ(room.state(), media::ConnectionState::Disconnected);
}


// The Python side (tests/integration/test_livekit_room.py) restarts the server in the
// middle of this test; files in ZELBRA_TEST_SYNC_DIR say when.
class Handshake {
 public:
  explicit Handshake(std::filesystem::path dir) : dir_(std::move(dir)) {}
  void say(const std::string& word) const { std::ofstream(dir_ / word) << word; }
  asio::awaitable<bool> heard(const std::string& word, std::chrono::seconds bound) const {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!std::filesystem::exists(dir_ / word)) {
      if (std::chrono::steady_clock::now() > deadline) co_return false;
      timer.expires_after(100ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return true;
  }

 private:
  std::filesystem::path dir_;
};

// The whole life of a lesson's room in one process: join, share, a full reconnect (the
// server restarted under us: the library publishes the track again under a new sid),
// and quitting with the room still open, so the library is disposed with a live room.
// Run under AddressSanitizer as well.
TEST(FfiRoomReconnect, KeepsSharingThroughAFullReconnectThenQuitsWithTheRoomOpen) {
  const auto url = env("ZELBRA_TEST_LIVEKIT_URL");
  const auto token = env("ZELBRA_TEST_STUDENT_TOKEN");
  const auto sync = env("ZELBRA_TEST_SYNC_DIR");
  if (url.empty() || token.empty() || sync.empty())
    GTEST_SKIP() << "needs a LiveKit server that is restarted mid-test: run through tests/integration/test_livekit_room.py";
  const Handshake python(sync);
  log::Capture logs;
  asio::io_context ctx;
  auto opened = FfiClient::open(ZELBRA_LIVEKIT_FFI_LIBRARY);
  ASSERT_TRUE(opened.ok()) << opened.error();
  std::shared_ptr<FfiClient> client = *opened;
  auto room = std::make_unique<FfiRoom>(client);
  ASSERT_TRUE(testing::run_until_complete(ctx, room->connect(url, token)).ok());
  auto sid = testing::run_until_complete(
      ctx, room->publish_screen_track({.name = "screen", .resolution = {320, 180}, .max_bitrate = 1'000'000,
                                      .max_framerate = 15}));
  ASSERT_TRUE(sid.ok()) << sid.error();

  // Frames all along, as the app's pump sends them; each refusal is counted.
  struct Pump {
    bool running = true;
    int pushed = 0;
    int refused = 0;
  };
  auto pump = std::make_shared<Pump>();
  asio::co_spawn(ctx, [](FfiRoom& room, std::string id, std::shared_ptr<Pump> pump) -> asio::awaitable<void> {
    std::vector<std::uint8_t> y(320 * 180, 81), u(160 * 90, 90), v(160 * 90, 240);
    media::I420Frame frame{.width = 320, .height = 180, .y = y, .u = u, .v = v,
                           .stride_y = 320, .stride_u = 160, .stride_v = 160, .timestamp_us = 0};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (pump->running) {
      frame.timestamp_us += 66'000;
      if (room.push_frame(id, frame).ok()) ++pump->pushed; else ++pump->refused;
      timer.expires_after(66ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }(*room, *sid, pump), asio::detached);

  python.say("sharing");
  ASSERT_TRUE(testing::run_until_complete(ctx, python.heard("restarted", 120s))) << "the server was not restarted";
  auto back = testing::run_until_complete(ctx, next_where(*room, [](const media::RoomEvent& e) {
    return std::holds_alternative<media::room_event::Reconnected>(e) ||
           std::holds_alternative<media::room_event::Disconnected>(e);
  }, 90s));
  ASSERT_TRUE(back) << "no reconnection within 90 s";
  ASSERT_TRUE(std::holds_alternative<media::room_event::Reconnected>(*back))
      << "the room ended instead: " << std::get<media::room_event::Disconnected>(*back).reason;
  // Still one screen track, known by the same id, taking frames, under the new sid.
  ASSERT_EQ(room->publications().size(), 1u);
  EXPECT_EQ(room->publications()[0].id, *sid);
  EXPECT_TRUE(logs.contains("screen track published again after a reconnection"));
  const int refused_before = pump->refused;
  python.say("reconnected");
  // The teacher, joining the restarted server, sees the frames.
  EXPECT_TRUE(testing::run_until_complete(ctx, python.heard("seen", 120s))) << "the teacher saw no frame";
  EXPECT_EQ(pump->refused, refused_before) << "frames were refused after the reconnection";
  EXPECT_GT(pump->pushed, 0);
  pump->running = false;
  testing::run_loop_until(ctx, [] { return false; }, 200ms);
  // Stopping after the reconnection takes the track down on the server (by its new sid).
  auto gone = testing::run_until_complete(ctx, room->unpublish(*sid));
  EXPECT_TRUE(gone.ok()) << gone.error();
  EXPECT_TRUE(room->publications().empty());
  python.say("unpublished");
  EXPECT_TRUE(testing::run_until_complete(ctx, python.heard("checked", 60s)));

  // Quitting without leaving: the room goes, then the library, while the server still
  // has us in the room and the library still has events to deliver.
  room.reset();
  client.reset();
}

}  // namespace
}  // namespace zelbra::livekit
