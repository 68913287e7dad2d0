// The screen as a stream of frames, for the screen-share track. The room manager owns
// one capture source behind an async mutex; the frame pump reads from it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "media/geometry.hpp"
#include "util/result.hpp"

namespace zelbra::media {

// One screen image: BGRA (blue, green, red, alpha in memory; libyuv's "ARGB"), rows top
// to bottom, each row exactly width × 4 bytes. Sources copy out of padded platform
// buffers, so the encoder side never has to know about platform strides.
struct CapturedFrame {
  std::vector<std::uint8_t> data;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Wall clock at arrival, microseconds since the Unix epoch; 0 when the clock reads
  // earlier than the epoch (the pump then stamps the frame itself).
  std::int64_t timestamp_us = 0;

  std::uint32_t stride() const { return width * 4; }
};

// Requested rates are clamped into this range before the platform is asked.
inline constexpr std::uint32_t kMinCaptureFps = 1;
inline constexpr std::uint32_t kMaxCaptureFps = 60;
// Frames waiting for the reader; a full queue drops the arriving frame.
inline constexpr std::size_t kCaptureQueueFrames = 2;

inline std::uint32_t clamp_capture_fps(std::uint32_t fps) {
  return fps < kMinCaptureFps ? kMinCaptureFps : (fps > kMaxCaptureFps ? kMaxCaptureFps : fps);
}

// What `next_frame` says when no capture runs (before `start`, after `stop`).
inline constexpr std::string_view kCapturerNotStarted = "capturer not started";

// Contract:
// - States: Stopped (initial) → `start` → Started → `stop` → Stopped.
// - `start`, `next_frame` and `stop` are awaited on the io thread, one at a time (the
//   owner's async mutex serialises them). The platform delivers frames on a capture
//   thread of its own into a queue of `kCaptureQueueFrames`; nothing else runs there.
// - `next_frame` waits for a frame, then takes whatever else is already queued and
//   returns the newest, so a slow reader never falls behind the screen.
// - Errors: a failure of kind `ErrorKind::Unavailable` is permanent (no display, no
//   shared-memory extension): the same call fails the same way until something outside
//   changes. Any other kind is temporary (a resize in progress, a dropped frame): the
//   caller waits a little and calls again. A failed `start` leaves the source Stopped.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;

  // Starts capturing at `fps` (clamped with `clamp_capture_fps`), scaled to `target`
  // when given, else at the display's own size. Succeeds at once, changing nothing,
  // while already started.
  virtual boost::asio::awaitable<Result<void>> start(std::optional<FrameSize> target, std::uint32_t fps) = 0;
  // The newest frame (above). Fails with `kCapturerNotStarted` while Stopped.
  virtual boost::asio::awaitable<Result<CapturedFrame>> next_frame() = 0;
  // Always ends Stopped; a platform failure is only logged.
  virtual boost::asio::awaitable<void> stop() = 0;
  // The frame size configured by the last successful `start`; before any, the display's
  // size as far as it is known. Any thread; does not wait.
  virtual FrameSize dims() const = 0;
};

}  // namespace zelbra::media
