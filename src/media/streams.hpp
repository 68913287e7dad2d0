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
  // The controller's identity while the consent is Active for the lesson whose room
  // is joined; none otherwise.
  virtual boost::asio::awaitable<std::optional<std::string>> controller() = 0;
  virtual FrameSize screen_size() const = 0;
  // Sends to the controller alone, after checking the consent once more; none when no
  // room is joined or control is not (or no longer) Active for it.
  virtual boost::asio::awaitable<std::optional<Result<void>>> send_to_controller(std::string payload,
                                                                                 DataDelivery delivery) = 0;
  virtual bool room_joined() const = 0;
  // The room manager's outbound counter, shared with "control_status".
  virtual std::uint32_t next_outbound_seq() = 0;
  // Something the controller should know ("notice"), best effort.
  virtual boost::asio::awaitable<void> notify_controller(std::string code, std::string text) = 0;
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

// A reliable data packet carries at most 15 KiB of payload in LiveKit rooms; a longer
// clipboard text is cut to fit one "clipboard_changed" message.
inline constexpr std::size_t kMaxDataMessageBytes = 15 * 1024;

// The longest prefix of `text` (whole UTF-8 characters) whose "clipboard_changed"
// message fits `limit` bytes; the text itself when it fits.
std::string fit_clipboard_text(std::string text, std::size_t limit = kMaxDataMessageBytes);

// Runs until cancelled. The text found when control begins is never sent; an empty or
// unreadable clipboard then counts as empty, so the first copy afterwards is sent.
boost::asio::awaitable<void> run_clipboard_stream(StreamHost& host, Clipboard& clipboard, BlockingPool& blocking,
                                                  ClipboardStreamTimings timings = {});

}  // namespace zelbra::media
