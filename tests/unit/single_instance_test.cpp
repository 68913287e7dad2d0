/*
 * Tests how several holders of one directory share it: the first acquire becomes primary, and a
 * later one hands its launch over a Unix socket to the first. Fixture tests each get their own
 * directory under /tmp and go through acquire, serve on the primary and hand_over on the second.
 * Received launches come back through a callback on the Runtime's executor and reach the test
 * through a promise, with waits limited to ten seconds. The parsing table covers the JSON form of
 * a launch and needs no directory.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "app/single_instance.hpp"
#include "logging/log.hpp"
#include "runtime/runtime.hpp"

namespace zelbra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: a Unix socket path must fit in 108 bytes.
    dir = fs::path("/tmp") / ("zsi-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Process ids come round again, so a directory left behind by an interrupted run is cleared.
    // It is not created here: making it is part of what acquire is tested for.
    fs::remove_all(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Sends raw bytes to the instance socket, as a foreign or broken client would.
  void send_raw(const std::string& bytes) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, (dir / "instance.sock").c_str());
    // An ASSERT leaves only this helper, so the calling test goes on even after a failed connect.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }

  fs::path dir;
  // Static because gtest builds a new fixture object for each test; a plain member would start at
  // 0 again and give them all the same path.
  static inline int counter = 0;
};

TEST_F(SingleInstanceTest, SecondCopyHandsItsLaunchToTheFirst) {
  auto first = SingleInstance::acquire(dir);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_TRUE((*first)->is_primary());
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The first holder is still alive in this same process, so the claim must conflict between two
  // holders and not just between two processes.
  auto second = SingleInstance::acquire(dir);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_FALSE((*second)->is_primary());

  Runtime runtime;
  std::promise<LaunchRequest> received;
  // The callback writes to the local promise by reference, hence stop_serving at the end of the
  // test.
  ASSERT_TRUE((*first)->serve(runtime.executor(), [&](LaunchRequest r) { received.set_value(std::move(r)); }).ok());

  const LaunchRequest sent{{"zelbra-desktop", "zelbra://lekcja/7", "ąę \"quoted\""}, "/home/ola/Pulpit"};
  ASSERT_TRUE((*second)->hand_over(sent).ok());
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto got = future.get();
  EXPECT_EQ(got.argv, sent.argv);
  EXPECT_EQ(got.cwd, sent.cwd);
  (*first)->stop_serving();
}

TEST_F(SingleInstanceTest, TheLockIsFreedWhenTheFirstCopyEnds) {
  {
    auto first = SingleInstance::acquire(dir);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE((*first)->is_primary());
  }
  // The fixture cleans nothing in between, so this acquire meets whatever the first holder left on
  // disk.
  auto next = SingleInstance::acquire(dir);
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE((*next)->is_primary());
}

TEST_F(SingleInstanceTest, HandOverFailsWhenNobodyListens) {
  auto first = SingleInstance::acquire(dir);
  auto second = SingleInstance::acquire(dir);
  ASSERT_TRUE(first.ok() && second.ok());
  // The first holder never called serve, so there is a primary but no listener. The short limit
  // keeps the expected failure quick.
  auto handed = (*second)->hand_over({{"x"}, "/"}, 200ms);
  ASSERT_FALSE(handed.ok());
  EXPECT_NE(handed.error().find("does not answer"), std::string::npos) << handed.error();
}

TEST_F(SingleInstanceTest, BadMessagesAreDroppedAndServingGoesOn) {
  auto first = SingleInstance::acquire(dir);
  ASSERT_TRUE(first.ok());
  Runtime runtime;
  std::promise<LaunchRequest> received;
  log::Capture capture;
  ASSERT_TRUE((*first)->serve(runtime.executor(), [&](LaunchRequest r) { received.set_value(std::move(r)); }).ok());
  send_raw("not json");
  send_raw(R"({"argv":["a"],"argv":["b"],"cwd":"/"})");
  send_raw(std::string(70 * 1024, '['));
  // Only this message is valid. The promise takes one value, so a bad message that got through
  // would show up as the wrong argv.
  send_raw(R"({"argv":["ok"],"cwd":"/"})");
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(future.get().argv, std::vector<std::string>{"ok"});
  EXPECT_TRUE(capture.contains("single-instance: invalid hand-over dropped"));
  (*first)->stop_serving();
}

TEST_F(SingleInstanceTest, RefusesADirectoryOwnedBySomeoneElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  fs::create_directories(dir);
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  auto result = SingleInstance::acquire(dir);
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("not a directory owned by this user"), std::string::npos);
}

TEST(LaunchRequest, ParsingTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Empty values and unknown fields pass; a missing cwd, a wrong type, a root that is no object
  // and text after the object do not.
  const Case cases[] = {
      {R"({"argv":[],"cwd":""})", true},
      {R"({"argv":["a","b"],"cwd":"/x","extra":1})", true},
      {R"({"argv":"a","cwd":"/"})", false},
      {R"({"argv":[1],"cwd":"/"})", false},
      {R"({"argv":[]})", false},
      {R"([])", false},
      {R"({"argv":[],"cwd":"/"} trailing)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_launch_request(c.text).ok(), c.ok) << c.text;
  const LaunchRequest request{{"a", "\n"}, "/tmp"};
  auto round = parse_launch_request(serialize_launch_request(request));
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(round->argv, request.argv);
}

}  // namespace
}  // namespace zelbra
