// The recording room that the room manager's tests drive. Its event stream has to keep
// the promises of the Room contract: a lost wake-up or a dropped event there would hang
// or mislead every test built on it.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/fake_room.hpp"

namespace zelbra {
namespace {

namespace asio = boost::asio;
using testing::FakeRoom;

std::string describe(const media::RoomEvent& event) {
  struct Describe {
    std::string operator()(const media::room_event::Connected&) const { return "connected"; }
    std::string operator()(const media::room_event::Disconnected& e) const { return "disconnected " + e.reason; }
    std::string operator()(const media::room_event::Reconnecting&) const { return "reconnecting"; }
    std::string operator()(const media::room_event::Reconnected&) const { return "reconnected"; }
    std::string operator()(const media::room_event::DataReceived& e) const {
      return "data " + e.payload + " from '" + e.sender_identity + "'";
    }
    std::string operator()(const media::room_event::Other& e) const { return "other " + e.name; }
  };
  // Visiting needs an overload for each alternative of the event, so a new kind of event breaks
  // the build here until it gets its own text.
  return std::visit(Describe{}, event);
}

// An event loop as the room manager runs one: connect, then read until the stream ends.
asio::awaitable<void> read_all(FakeRoom& room, std::vector<std::string>& seen) {
  auto connected = co_await room.connect("wss://room.test", "room-token");
  // A failed connect records nothing, not even "end", so it can't be mistaken for a stream that
  // ended.
  if (!connected) co_return;
  while (auto event = co_await room.next_event()) seen.push_back(describe(*event));
  seen.push_back("end");
}

TEST(FakeRoom, WaitingReaderGetsEveryEventInOrderUntilTheDisconnect) {
  asio::io_context io;
  FakeRoom room;
  std::vector<std::string> seen;
  auto done = asio::co_spawn(io, read_all(room, seen), asio::use_future);
  // poll() runs what is ready without blocking: the reader gets through connect and is then parked
  // in next_event().
  io.poll();
  EXPECT_TRUE(seen.empty());

  room.deliver(media::room_event::Connected{});
  // Two events come in before the next poll, while the reader has a single wait pending; that one
  // wake-up must lead to both being read.
  room.deliver(media::room_event::DataReceived{.payload = R"({"t":"release_keys"})", .sender_identity = "teacher"});
  io.poll();
  room.deliver(media::room_event::DataReceived{.payload = "{}", .sender_identity = ""});
  room.deliver(media::room_event::Disconnected{.reason = "server shut down"});
  room.deliver(media::room_event::Reconnected{});  // queued before the end: still delivered
  io.poll();

  // Nothing runs the io_context at this point, so a longer wait could not help; zero seconds just
  // asks whether the reader has finished.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(seen, (std::vector<std::string>{"connected", R"(data {"t":"release_keys"} from 'teacher')",
                                            "data {} from ''", "disconnected server shut down", "reconnected",
                                            "end"}));
  // The Reconnected event queued after the disconnect is read but does not bring the state back.
  EXPECT_EQ(room.state(), media::ConnectionState::Disconnected);
}

TEST(FakeRoom, CloseOrCancellationEndsAPendingWait) {
  struct Case {
    const char* name;
    bool cancel;  // else close
  };
  for (const auto& c : {Case{"close", false}, Case{"cancelled", true}}) {
    asio::io_context io;
    FakeRoom room;
    std::vector<std::string> seen;
    asio::cancellation_signal signal;
    // The slot is tied to the completion token, and co_spawn passes a signal on to whatever the
    // coroutine is awaiting. Terminal is the type a spawned coroutine reacts to by default.
    auto done = asio::co_spawn(io, read_all(room, seen), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
    io.poll();
    if (c.cancel) {
      signal.emit(asio::cancellation_type::terminal);
    } else {
      asio::co_spawn(io, room.close(), asio::detached);
    }
    io.poll();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.name;
    // "end" also shows that a cancelled next_event() came back empty: an exception would have left
    // read_all() before that line.
    EXPECT_EQ(seen, std::vector<std::string>{"end"}) << c.name;
  }
}

}  // namespace
}  // namespace zelbra
