// The two background streams that fill what the video lacks while the teacher is in
// control: where the pointer is and what it looks like, and the student's clipboard
// text. Both send only while the consent is Active and a room is joined.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "media/clipboard.hpp"
#include "media/geometry.hpp"
#include "media/pointer_source.hpp"
#include "media/room.hpp"
#include "runtime/blocking.hpp"
#include "util/result.hpp"

namespace zelbra::media {

// What the streams need from the room manager.
class StreamHost {
 public:
  virtual ~StreamHost() = default;
  // The consent is Active (of whichever controller).
  virtual boost::asio::awaitable<bool> control_active() = 0;
  virtual FrameSize screen_size() const = 0;
  virtual bool room_joined() const = 0;
  // Sends to the joined room; none when no room is joined.
  virtual boost::asio::awaitable<std::optional<Result<void>>> send_to_room(std::string payload,
                                                                           DataDelivery delivery) = 0;
  // The room manager's outbound counter, shared with "control_status".
  virtual std::uint32_t next_outbound_seq() = 0;
};

struct CursorStreamTimings {
  std::chrono::milliseconds tick = std::chrono::milliseconds(40);
};

// Runs until cancelled. Pointer reads go to `blocking` (a display round trip each).
boost::asio::awaitable<void> run_cursor_stream(StreamHost& host, PointerSource& pointer, BlockingPool& blocking,
                                               CursorStreamTimings timings = {});

struct ClipboardStreamTimings {
  std::chrono::milliseconds poll = std::chrono::milliseconds(700);
};

// Runs until cancelled. The text found when control begins is never sent.
boost::asio::awaitable<void> run_clipboard_stream(StreamHost& host, Clipboard& clipboard, BlockingPool& blocking,
                                                  ClipboardStreamTimings timings = {});

}  // namespace zelbra::media
