// The screen capture source on X11: XShm reads of the primary monitor on a capture
// thread of its own, when the X server reports a change (XDamage) and once a second
// while the screen is still. No X11 header here (see x11_media.hpp), so tests and the
// benchmarks can reach the counters below.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "media/screen_capturer.hpp"
#include "util/result.hpp"

namespace zelbra::platform::x11 {

// Copies `height` rows of `width` 32-bit pixels out of a buffer whose rows start
// `stride` bytes apart into `dst` (tightly packed), making every pixel opaque: the
// fourth byte of an X pixel at depth 24 is padding, not alpha. Returns false, copying
// nothing, when the stride is shorter than a row or `src_size` does not hold every row.
bool copy_opaque_rows(const std::uint8_t* src, std::size_t src_size, std::size_t stride, std::uint32_t width,
                      std::uint32_t height, std::uint8_t* dst);

// One read of the primary monitor per `grab`, through a shared-memory image while the
// server allows it, else through XGetImage (logged once). Owns its own connection: use
// it on one thread. The capture thread runs one; the benchmarks time it.
// Buffers a grabber lends out at most: two queued frames, one being captured, one
// with the frame pump (converted on its media thread) and one spare for the moment a
// finished frame's last copy is still on its way out. More would only be memory: a
// reader slower than that gets the newest frame anyway.
inline constexpr std::size_t kCaptureBuffers = media::kCaptureQueueFrames + 3;
inline constexpr std::string_view kNoFreeBuffer = "every capture buffer is in use";

class FrameGrabber {
 public:
  // Scaled to `target` when given. Fails with `ErrorKind::Unavailable` without a display
  // or on a screen format the copy does not know.
  static Result<std::unique_ptr<FrameGrabber>> open(std::optional<media::FrameSize> target);
  ~FrameGrabber();
  FrameGrabber(const FrameGrabber&) = delete;
  FrameGrabber& operator=(const FrameGrabber&) = delete;

  // One frame. Unscaled shared-memory frames are the segment the server wrote into,
  // lent out until the frame's last copy is dropped; other frames are copies. A failure
  // loses this frame only; `kNoFreeBuffer` when every buffer is still held.
  Result<media::CapturedFrame> grab();
  // True when the primary monitor is no longer where (or the size) it was at open: a
  // resolution or monitor change. A grabber captures one area for its life; the capture
  // thread opens a new one.
  bool screen_changed() const;
  // The connection's descriptor, readable when the server has news; -1 when the server
  // cannot report screen changes (then every tick is taken for a change).
  int damage_fd() const;
  // Reads what the server sent, without waiting: true when the screen changed since
  // the last `take_damage`.
  bool damage_reported();
  // Forgets the changes so far, so the next one is reported; true when any of them lies
  // in the captured area (always, without change reports).
  bool take_damage();
  media::FrameSize size() const;
  bool shared_memory() const;

 private:
  class Impl;
  explicit FrameGrabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class X11ScreenCapturer final : public media::ScreenCapturer {
 public:
  // Fails with `ErrorKind::Unavailable` without a display or on a screen that is not
  // 24-bit TrueColor at 32 bits per pixel.
  static Result<std::unique_ptr<X11ScreenCapturer>> create();
  ~X11ScreenCapturer() override;

  boost::asio::awaitable<Result<void>> start(std::optional<media::FrameSize> target, std::uint32_t fps) override;
  boost::asio::awaitable<Result<media::CapturedFrame>> next_frame() override;
  boost::asio::awaitable<void> stop() override;
  media::FrameSize dims() const override;

  // The rate of the running (or last) capture, after clamping.
  std::uint32_t fps() const { return fps_.load(); }
  // Frames the capture thread threw away, this run: the queue was full, or every
  // capture buffer was still held so that tick was skipped.
  std::uint64_t frames_dropped() const;
  // False once the capture has fallen back to plain XGetImage.
  bool uses_shared_memory() const;

  struct Queue;  // shared with the capture thread

 private:
  explicit X11ScreenCapturer(media::FrameSize initial);
  void stop_thread();

  std::atomic<std::uint64_t> dims_;
  std::atomic<std::uint32_t> fps_{0};
  bool started_ = false;
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

}  // namespace zelbra::platform::x11
