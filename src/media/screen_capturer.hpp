// The screen as a stream of frames, for the screen-share track. The room manager owns
// one capture source behind an async mutex; the frame pump reads from it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "media/geometry.hpp"
#include "util/result.hpp"

namespace zelbra::media {

// One screen image: BGRA (blue, green, red, then a fourth byte in memory; libyuv's
// "ARGB"), rows top to bottom, each row exactly width × 4 bytes. The fourth byte is
// undefined: on X it is padding, and the frames go straight from the server's shared
// memory to the converter, which ignores it. Sources copy out of padded platform
// buffers, so the encoder side never has to know about platform strides.
//
// The pixels belong to `owner` (a capture buffer that goes back to its pool when the
// last copy of the frame is dropped, or a plain vector), so frames are cheap to move
// and copy; `data` stays valid as long as any copy holds `owner`.
struct CapturedFrame {
  std::span<const std::uint8_t> data;
  std::shared_ptr<const void> owner;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Wall clock at arrival, microseconds since the Unix epoch; 0 when the clock reads
  // earlier than the epoch (the pump then stamps the frame itself).
  std::int64_t timestamp_us = 0;

  std::uint32_t stride() const { return width * 4; }

  // A frame that owns `pixels` (fakes, tests, sources without a pool).
  static CapturedFrame owning(std::vector<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                              std::int64_t timestamp_us = 0) {
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(pixels));
    return CapturedFrame{.data = std::span<const std::uint8_t>(*held), .owner = held, .width = width,
                         .height = height, .timestamp_us = timestamp_us};
  }
};

// A frame's `timestamp_us` for now: the wall clock in microseconds since the Unix
// epoch, 0 when the clock reads earlier.
inline std::int64_t wall_clock_us() {
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since_epoch.count() < 0 ? 0 : since_epoch.count();
}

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
//   changes. `ErrorKind::Cancelled` from `start` means the student (or the end of
//   control) said no: not worth another try. Any other kind is temporary (a resize in
//   progress, a dropped frame): the caller waits a little and calls again. A failed
//   `start` leaves the source Stopped.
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
  // Ends a `start` that is still waiting, from outside the owner's lock: on desktops
  // where starting asks the student in a dialog of the desktop's own, the end of
  // control must not wait for that answer. The waiting `start` fails with
  // `ErrorKind::Cancelled`. Any thread; does nothing when no start waits.
  virtual void interrupt_start() {}
};

}  // namespace zelbra::media
