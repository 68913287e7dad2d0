// The FFI library itself: loaded, initialised, asked to connect where nothing listens,
// and disposed. Needs the library from scripts/fetch-livekit.sh; talks to loopback only.
#include "livekit/ffi/ffi_library.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ffi.pb.h"

namespace zelbra::livekit {
namespace {

namespace proto = ::livekit::proto;

// Events as the library's threads deliver them, for the test thread to wait on.
class EventQueue {
 public:
  void push(std::string_view bytes) {
    proto::FfiEvent event;
    if (!event.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) return;
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  // The connect callback for `async_id`, or none within the bound.
  std::optional<proto::ConnectCallback> connect_callback(std::uint64_t async_id, std::chrono::seconds bound) {
    std::unique_lock lock(mutex_);
    std::optional<proto::ConnectCallback> found;
    changed_.wait_for(lock, bound, [&] {
      for (const auto& event : events_) {
        if (event.message_case() == proto::FfiEvent::kConnect && event.connect().async_id() == async_id) {
          found = event.connect();
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<proto::FfiEvent> events_;
};

// A loopback port that was free a moment ago and is closed now: connecting is refused.
int closed_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  close(fd);
  return ntohs(address.sin_port);
}

// One library per process: the tests share it.
class FfiLibraryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    queue_ = new EventQueue;
    auto opened = FfiLibrary::open(
        ZELBRA_LIVEKIT_FFI_LIBRARY, [](std::string_view event) { queue_->push(event); }, false, "0.0.0-test");
    ASSERT_TRUE(opened.ok()) << opened.error();
    library_ = std::move(opened.value()).release();
  }
  static void TearDownTestSuite() {
    delete library_;  // disposes: no callback runs after this
    library_ = nullptr;
    delete queue_;
    queue_ = nullptr;
  }

  static inline FfiLibrary* library_ = nullptr;
  static inline EventQueue* queue_ = nullptr;
};

TEST_F(FfiLibraryTest, ConnectingWhereNothingListensEndsInAConnectCallbackWithAnError) {
  ASSERT_NE(library_, nullptr);
  const std::string token = "smoke-test-token-not-valid";
  const std::uint64_t async_id = 4242;
  proto::FfiRequest request;
  auto& connect = *request.mutable_connect();
  connect.set_url("ws://127.0.0.1:" + std::to_string(closed_loopback_port()));
  connect.set_token(token);
  connect.mutable_options();
  connect.set_request_async_id(async_id);

  auto response = library_->request(request);
  ASSERT_TRUE(response.ok()) << response.error();
  ASSERT_EQ(response->message_case(), proto::FfiResponse::kConnect);
  EXPECT_EQ(response->connect().async_id(), async_id);

  auto callback = queue_->connect_callback(async_id, std::chrono::seconds(90));
  ASSERT_TRUE(callback.has_value()) << "no connect callback";
  ASSERT_TRUE(callback->has_error());
  EXPECT_FALSE(callback->error().empty());
  EXPECT_EQ(callback->error().find(token), std::string::npos) << callback->error();
  std::cout << "connect callback error: " << callback->error() << "\n";
}

TEST_F(FfiLibraryTest, ARequestWithoutItsRequiredFieldsIsRefusedBeforeItIsSent) {
  ASSERT_NE(library_, nullptr);
  proto::FfiRequest request;
  request.mutable_connect()->set_url("ws://127.0.0.1:1");  // no token, no options
  auto response = library_->request(request);
  ASSERT_FALSE(response.ok());
  EXPECT_NE(response.error().find("connect.token"), std::string::npos) << response.error();
}

TEST_F(FfiLibraryTest, BytesThatAreNotARequestGetAnError) {
  ASSERT_NE(library_, nullptr);
  auto response = library_->request(std::string_view("\xff\xff\xff\xff", 4));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error(), "LiveKit FFI: the request was refused");
}

TEST(FfiLibraryOpen, AMissingFileIsAClearError) {
  auto opened = FfiLibrary::open("/nonexistent/liblivekit_ffi.so", [](std::string_view) {}, false, "0.0.0-test");
  ASSERT_FALSE(opened.ok());
  EXPECT_NE(opened.error().find("cannot load /nonexistent/liblivekit_ffi.so"), std::string::npos) << opened.error();
}

// The library's dispose may return while one of its threads is still inside the
// callback; the loader's dispose must not, or whatever the sink uses is freed under it.
TEST(FfiLibraryDispose, WaitsForACallbackAlreadyUnderway) {
  struct Seen {
    std::atomic<bool> entered{false};
    std::atomic<bool> done{false};
  };
  auto seen = std::make_shared<Seen>();
  auto opened = FfiLibrary::open(
      ZELBRA_FAKE_LIVEKIT_FFI_LIBRARY,
      [seen](std::string_view) {
        seen->entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        seen->done = true;
      },
      false, "0.0.0-test");
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto library = std::move(*opened);
  ASSERT_TRUE(library->request(std::string_view("", 0)).ok());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!seen->entered && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(seen->entered);
  library->dispose();
  EXPECT_TRUE(seen->done) << "dispose returned while the callback was still running";
}

}  // namespace
}  // namespace zelbra::livekit
