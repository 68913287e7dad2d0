// A capture source that makes up small frames at a steady rate, for tests of the code
// that drives capture. It records "start 24" and "stop" and can fail its next starts.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/screen_capturer.hpp"

namespace zelbra::testing {

class FakeCapturer final : public media::ScreenCapturer {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<std::string> calls;
    int failing_starts = 0;  // this many next starts fail
    // How they fail: a kind of Cancelled is a refusal in the desktop's dialog.
    Failure start_failure{"no frames from the display"};
    int interrupted_starts = 0;  // calls of interrupt_start
    std::optional<std::string> lost;  // from now on frames fail with Unavailable and this text
    std::chrono::milliseconds stop_delay{0};  // a stop takes this long (a slow display)
    bool started = false;
    std::optional<media::FrameSize> resized;  // frames from now on come at this size
  };

  explicit FakeCapturer(media::FrameSize size = {64, 32},
                        std::chrono::milliseconds frame_every = std::chrono::milliseconds(10))
      : shared(std::make_shared<Shared>()), size_(size), frame_every_(frame_every) {}

  void interrupt_start() override {
    std::lock_guard lock(shared->mutex);
    ++shared->interrupted_starts;
  }

  boost::asio::awaitable<Result<void>> start(std::optional<media::FrameSize>, std::uint32_t fps) override {
    std::lock_guard lock(shared->mutex);
    if (shared->started) co_return Result<void>{};
    shared->calls.push_back("start " + std::to_string(fps));
    if (shared->failing_starts > 0) {
      --shared->failing_starts;
      co_return shared->start_failure;
    }
    shared->started = true;
    co_return Result<void>{};
  }

  boost::asio::awaitable<Result<media::CapturedFrame>> next_frame() override {
    if (!is_started()) co_return fail(std::string(media::kCapturerNotStarted));
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, frame_every_);
    co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    auto cancelled = (co_await boost::asio::this_coro::cancellation_state).cancelled();
    if (cancelled != boost::asio::cancellation_type::none) co_return fail(ErrorKind::Cancelled, "cancelled");
    if (!is_started()) co_return fail(std::string(media::kCapturerNotStarted));
    {
      std::lock_guard lock(shared->mutex);
      if (shared->lost) co_return fail(ErrorKind::Unavailable, *shared->lost);
    }
    const auto size = current_size();
    co_return media::CapturedFrame::owning(std::vector<std::uint8_t>(std::size_t{size.width} * size.height * 4, 0x80),
                                           size.width, size.height);
  }

  boost::asio::awaitable<void> stop() override {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(shared->mutex);
      delay = shared->stop_delay;
    }
    if (delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
      co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    std::lock_guard lock(shared->mutex);
    shared->calls.push_back("stop");
    shared->started = false;
    co_return;
  }

  media::FrameSize dims() const override { return current_size(); }

  // The test keeps this after handing the capturer over.
  std::shared_ptr<Shared> shared;

 private:
  media::FrameSize current_size() const {
    std::lock_guard lock(shared->mutex);
    return shared->resized.value_or(size_);
  }
  bool is_started() {
    std::lock_guard lock(shared->mutex);
    return shared->started;
  }
  media::FrameSize size_;
  std::chrono::milliseconds frame_every_;
};

}  // namespace zelbra::testing
