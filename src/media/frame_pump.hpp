// The frame pump: pulls the newest frame from the capture source, holds it back when it
// comes sooner than the quality preset's rate allows, converts BGRA to I420 and hands
// the frame to the published track's video source. Waiting for frames happens on the io thread without blocking
// it; conversion and hand-over run on a media thread of their own, so push-channel
// pings, consent timers and command replies never wait for pixels.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/room.hpp"
#include "media/screen_capturer.hpp"
#include "media/screen_size_cell.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "util/result.hpp"

namespace zelbra::media {

// The one capture source and the async mutex that serialises its users (start and
// stop of sharing, quality changes, the pump waiting for a frame).
struct CapturerSlot {
  AsyncMutex mutex;
  std::unique_ptr<ScreenCapturer> capturer;
};

// BGRA to I420 into two buffers used in turn, so the buffer handed to the encoder last
// time is not overwritten by the next conversion. Allocates only when the size changes.
class I420Converter {
 public:
  // Fails with "BGRA buffer size mismatch: {} vs {}x{}*4" when the data's length is
  // not width × height × 4. The frame's timestamp is the captured one, or now when
  // that is 0. The view stays valid until the call after next.
  Result<I420Frame> convert(const CapturedFrame& frame);

 private:
  struct Buffer {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> y, u, v;
  };
  Buffer buffers_[2];
  int turn_ = 0;
};

// 1000 / fps milliseconds, rounded down (41 ms at 24); one second below 2 fps.
std::chrono::milliseconds pump_interval(std::uint32_t fps);

struct FramePumpTarget {
  std::shared_ptr<Room> room;  // kept alive while a frame is on its way
  std::string publication_id;
  std::uint32_t fps = 0;
  ScreenSizeCell* screen_size = nullptr;
  // Called on the pump's executor when a frame comes at another size than the one
  // before it (the screen's resolution or monitor changed).
  std::function<void(FrameSize)> on_resize;
  // Called once, and the pump ends, when `next_frame` fails with `ErrorKind::Unavailable`:
  // the screen is gone for good (the desktop stopped sharing it). Without it such a
  // failure is retried like any other.
  std::function<void(std::string reason)> on_screen_lost;
};

// Runs until cancelled (the room manager aborts it when the track goes down or is
// replaced). A failing `next_frame` waits `retry_pause` and tries again; a failing push
// loses that one frame. Both are logged WARN.
boost::asio::awaitable<void> run_frame_pump(CapturerSlot& capture, FramePumpTarget target, BlockingPool& media_thread,
                                            std::chrono::milliseconds retry_pause = std::chrono::milliseconds(500));

}  // namespace zelbra::media
