// The client's calls when nobody waits for their answer any more: the late answer must
// reach the orphan handler, and nothing may touch a loop that is gone. And a room's
// events once it is unwatched. Needs the library from scripts/fetch-livekit.sh (and
// the stand-in library built beside these tests); talks to loopback only.
#include "livekit/ffi/ffi_client.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "support/run_coro.hpp"

namespace zelbra::livekit {
namespace {

namespace asio = boost::asio;
namespace proto = ::livekit::proto;
using namespace std::chrono_literals;

// A loopback port that takes connections and never says a word, so a connect waits for
// its own timeout.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { close(fd_); }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

proto::FfiRequest slow_connect(const std::string& url, std::uint64_t async_id) {
  proto::FfiRequest request;
  auto& connect = *request.mutable_connect();
  connect.set_url(url);
  connect.set_token("not-a-token");
  connect.set_request_async_id(async_id);
  auto& options = *connect.mutable_options();
  options.set_connect_timeout_ms(1500);
  options.set_join_retries(0);
  return request;
}

enum class GivenUp { BoundPassed, LoopDestroyedWhileWaiting };

class FfiClientOrphans : public ::testing::TestWithParam<GivenUp> {};

TEST_P(FfiClientOrphans, TheLateAnswerReachesTheOrphanHandlerAfterTheLoopIsGone) {
  SilentListener silent;
  auto opened = FfiClient::open(ZELBRA_LIVEKIT_FFI_LIBRARY);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto client = *opened;
  auto orphaned = std::make_shared<std::promise<proto::FfiEvent>>();
  auto answer = orphaned->get_future();
  std::function<void(proto::FfiEvent)> orphan = [orphaned](proto::FfiEvent late) {
    orphaned->set_value(std::move(late));
  };
  const auto async_id = client->next_async_id();
  const auto request = slow_connect(silent.url(), async_id);
  {
    asio::io_context loop;
    if (GetParam() == GivenUp::BoundPassed) {
      auto result = testing::run_coro(loop, client->call(request, async_id, 100ms, {}, orphan));
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.kind(), ErrorKind::TimedOut) << result.error();
    } else {
      auto wait = [](asio::awaitable<Result<proto::FfiEvent>> call) -> asio::awaitable<void> {
        (void)co_await std::move(call);
        ADD_FAILURE() << "the wait ended although its loop was stopped";
      };
      asio::co_spawn(loop, wait(client->call(request, async_id, 60s, {}, orphan)), asio::detached);
      loop.run_for(200ms);
    }
  }  // the loop goes, and with it (in the second case) the suspended wait
  ASSERT_EQ(answer.wait_for(30s), std::future_status::ready) << "the late answer was lost";
  const auto late = answer.get();
  ASSERT_EQ(late.message_case(), proto::FfiEvent::kConnect);
  EXPECT_TRUE(late.connect().has_error());
  client.reset();  // disposes the library: later callbacks, if any, are ignored
}

INSTANTIATE_TEST_SUITE_P(Calls, FfiClientOrphans,
                         ::testing::Values(GivenUp::BoundPassed, GivenUp::LoopDestroyedWhileWaiting),
                         [](const auto& info) {
                           return info.param == GivenUp::BoundPassed ? std::string("BoundPassed")
                                                                     : std::string("LoopDestroyedWhileWaiting");
                         });

// A room's sink runs on the library's thread and holds the room's state while it runs.
// Unwatching the room (as closing or destroying it does) must wait for a running sink,
// or the state's last reference, timers and all, could go on the library's thread after
// the room's loop is gone. After it, the room's events reach no sink and their handles
// are given back.
TEST(FfiClientRooms, UnwatchingWaitsForARunningSinkAndEndsDelivery) {
  auto opened = FfiClient::open(ZELBRA_FAKE_LIVEKIT_FFI_LIBRARY);
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto client = *opened;
  void* library = dlopen(ZELBRA_FAKE_LIVEKIT_FFI_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  using Emit = void (*)(const std::uint8_t*, std::size_t);
  using Dropped = bool (*)(std::uint64_t);
  auto emit_bytes = reinterpret_cast<Emit>(dlsym(library, "zelbra_fake_ffi_emit"));
  auto dropped = reinterpret_cast<Dropped>(dlsym(library, "zelbra_fake_ffi_dropped"));
  ASSERT_TRUE(emit_bytes && dropped);
  auto emit = [&](std::uint64_t buffer_handle) {
    proto::FfiEvent event;
    auto& room_event = *event.mutable_room_event();
    room_event.set_room_handle(7);
    auto& packet = *room_event.mutable_data_packet_received();
    packet.set_kind(proto::KIND_RELIABLE);
    packet.set_participant_identity("teacher");
    auto& buffer = *packet.mutable_user()->mutable_data();
    buffer.mutable_handle()->set_id(buffer_handle);
    buffer.mutable_data()->set_data_ptr(0);
    buffer.mutable_data()->set_data_len(0);
    const auto bytes = event.SerializeAsString();
    emit_bytes(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  };

  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> calls{0};
  client->watch_room(7, [&](RoomSignal signal) {
    ++calls;
    client->drop_unread(*signal.event);
    entered.set_value();
    released.wait();
  });
  // Buffer handles of their own in each run: the stand-in remembers every drop.
  static std::uint64_t next_handle = 100;
  const auto during = next_handle++;
  const auto after = next_handle++;
  emit(during);
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready) << "the event never reached the sink";

  auto unwatched = std::async(std::launch::async, [&] { client->unwatch_room(7); });
  EXPECT_EQ(unwatched.wait_for(300ms), std::future_status::timeout) << "unwatching did not wait for the running sink";
  release.set_value();
  ASSERT_EQ(unwatched.wait_for(10s), std::future_status::ready);

  emit(after);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!dropped(after) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(dropped(after)) << "the unwatched room's buffer was not given back";
  EXPECT_EQ(calls.load(), 1);
  client.reset();
  dlclose(library);
}

}  // namespace
}  // namespace zelbra::livekit
