#include "media/frame_pump.hpp"

#include <fmt/format.h>
#include <libyuv/convert.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <climits>

#include "logging/log.hpp"

namespace zelbra::media {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::media::frame_pump";


asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Result<I420Frame> I420Converter::convert(const CapturedFrame& frame) {
  const std::uint64_t expected = std::uint64_t{frame.width} * frame.height * 4;
  if (frame.data.size() != expected) {
    return fail(ErrorKind::Malformed, fmt::format("BGRA buffer size mismatch: {} vs {}x{}*4", frame.data.size(),
                                                  frame.width, frame.height));
  }
  // libyuv counts in int; an empty frame has nothing to encode.
  if (frame.width == 0 || frame.height == 0 || frame.width > INT_MAX / 4 || frame.height > INT_MAX) {
    return fail(ErrorKind::Malformed, fmt::format("cannot convert a {}x{} frame", frame.width, frame.height));
  }
  Buffer& buffer = buffers_[turn_];
  turn_ ^= 1;
  const std::uint32_t chroma_width = (frame.width + 1) / 2;
  const std::uint32_t chroma_height = (frame.height + 1) / 2;
  if (buffer.width != frame.width || buffer.height != frame.height) {
    buffer.width = frame.width;
    buffer.height = frame.height;
    buffer.y.assign(std::size_t{frame.width} * frame.height, 0);
    buffer.u.assign(std::size_t{chroma_width} * chroma_height, 0);
    buffer.v.assign(std::size_t{chroma_width} * chroma_height, 0);
  }
  const int width = static_cast<int>(frame.width);
  const int height = static_cast<int>(frame.height);
  const int chroma_stride = static_cast<int>(chroma_width);
  if (libyuv::ARGBToI420(frame.data.data(), width * 4, buffer.y.data(), width, buffer.u.data(), chroma_stride,
                         buffer.v.data(), chroma_stride, width, height) != 0) {
    return fail(fmt::format("ARGBToI420 failed for a {}x{} frame", frame.width, frame.height));
  }
  return I420Frame{
      .width = frame.width,
      .height = frame.height,
      .y = buffer.y,
      .u = buffer.u,
      .v = buffer.v,
      .stride_y = frame.width,
      .stride_u = chroma_width,
      .stride_v = chroma_width,
      .timestamp_us = frame.timestamp_us != 0 ? frame.timestamp_us : wall_clock_us(),
  };
}

std::chrono::milliseconds pump_interval(std::uint32_t fps) {
  if (fps < 2) return std::chrono::milliseconds(1000);
  return std::chrono::milliseconds(1000 / fps);
}

asio::awaitable<void> run_frame_pump(CapturerSlot& capture, FramePumpTarget target, BlockingPool& media_thread,
                                     std::chrono::milliseconds retry_pause) {
  // Cancellation is noticed where the loop checks for it, so the pump ends by returning
  // rather than by an exception out of whatever it awaited last.
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto interval = pump_interval(target.fps);
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // Shared with the media thread: a conversion in flight keeps its buffers alive even
  // if this coroutine's frame goes away first (io_context torn down mid-push).
  auto converter = std::make_shared<I420Converter>();
  auto last_push = std::chrono::steady_clock::now() - interval;
  std::optional<FrameSize> last_size;

  for (;;) {
    std::optional<Result<CapturedFrame>> next;
    try {
      auto guard = co_await capture.mutex.lock();
      if (capture.capturer) {
        next.emplace(co_await capture.capturer->next_frame());
      } else {
        next.emplace(fail(std::string(kCapturerNotStarted)));
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
      co_return;  // cancelled while waiting for the lock
    }
    if (co_await cancelled()) co_return;

    if (!*next && next->kind() == ErrorKind::Unavailable && target.on_screen_lost) {
      log::warn(kTarget, "the screen is gone — the pump ends", {log::field("error", next->error())});
      target.on_screen_lost(next->error());
      co_return;
    }
    if (!*next) {
      log::warn(kTarget, "next_frame failed — sleeping", {log::field("error", next->error())});
      pause.expires_after(retry_pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (co_await cancelled()) co_return;
      continue;
    }

    CapturedFrame frame = std::move(next->value());
    const FrameSize size{frame.width, frame.height};
    if (target.screen_size) target.screen_size->store(size);
    if (last_size && *last_size != size && target.on_resize) target.on_resize(size);
    last_size = size;

    // Too soon after the last one: this frame waits out the rest of the interval rather
    // than being dropped. A source that sends only changes may send nothing after it,
    // and the teacher would be left looking at the screen before the last change.
    if (const auto wait = last_push + interval - std::chrono::steady_clock::now(); wait > wait.zero()) {
      pause.expires_after(wait);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (co_await cancelled()) co_return;
    }
    last_push = std::chrono::steady_clock::now();

    auto job = [converter, room = target.room, publication = target.publication_id,
                frame = std::move(frame)]() -> Result<void> {
      auto converted = converter->convert(frame);
      if (!converted) return converted.failure();
      if (!room) return fail("no room to push to");
      return room->push_frame(publication, *converted);
    };
    Result<void> pushed = co_await run_blocking(media_thread, std::move(job));
    if (!pushed) log::warn(kTarget, "push_frame failed", {log::field("error", pushed.error())});
    if (co_await cancelled()) co_return;
  }
}

}  // namespace zelbra::media
