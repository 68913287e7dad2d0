// A media room that records what it is asked to do, for tests of the code that drives
// rooms. It connects at once; the test feeds its event stream with `deliver` and can
// make operations fail. Recorded calls read like "publish_screen_track screen
// 1920x1080 4000000 20".
#pragma once

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/room.hpp"

namespace zelbra::testing {

class FakeRoom final : public media::Room {
 public:
  struct SentData {
    std::string payload;
    media::DataDelivery delivery;
    std::vector<std::string> destinations;  // empty: everyone
  };

  boost::asio::awaitable<Result<media::RoomInfo>> connect(std::string url, std::string token) override {
    record(fmt::format("connect {} {}", url, token));
    wake_ = std::make_unique<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
    if (connect_failure) co_return fail(*connect_failure);
    set_state(media::ConnectionState::Connected);
    co_return media::RoomInfo{.sid = "RM_fake", .name = "fake-room"};
  }

  boost::asio::awaitable<std::optional<media::RoomEvent>> next_event() override {
    while (events_.empty() && !ended_ && wake_) {
      wake_->expires_at(boost::asio::steady_timer::time_point::max());
      co_await wake_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto cancellation = co_await boost::asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
    }
    if (events_.empty()) co_return std::nullopt;
    auto next = std::move(events_.front());
    events_.pop_front();
    co_return next;
  }

  media::ConnectionState state() const override {
    std::lock_guard lock(mutex_);
    return state_;
  }

  boost::asio::awaitable<Result<std::string>> publish_screen_track(media::ScreenTrackOptions options) override {
    record(fmt::format("publish_screen_track {} {}x{} {} {}", options.name, options.resolution.width,
                       options.resolution.height, options.max_bitrate, options.max_framerate));
    if (publish_failure) co_return fail(*publish_failure);
    if (publish_delay.count() > 0) {
      // As the library's answer: a cancelled wait is given up, and nothing is published.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, publish_delay);
      auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (error) co_return fail(ErrorKind::Cancelled, "the wait was cancelled");
    }
    std::lock_guard lock(mutex_);
    auto id = fmt::format("TR_screen_{}", ++published_);
    publications_.push_back({id, media::TrackSource::ScreenShare});
    frames_[id] = 0;
    co_return id;
  }

  boost::asio::awaitable<Result<void>> unpublish(std::string publication_id) override {
    record("unpublish " + publication_id);
    if (unpublish_failure) co_return fail(*unpublish_failure);
    std::lock_guard lock(mutex_);
    std::erase_if(publications_, [&](const media::Publication& p) { return p.id == publication_id; });
    co_return Result<void>{};
  }

  std::vector<media::Publication> publications() const override {
    std::lock_guard lock(mutex_);
    return publications_;
  }

  boost::asio::awaitable<Result<void>> publish_data(std::string payload, media::DataDelivery delivery,
                                                    std::vector<std::string> destinations) override {
    if (data_failure) co_return fail(*data_failure);
    std::lock_guard lock(mutex_);
    sent_.push_back({std::move(payload), delivery, std::move(destinations)});
    co_return Result<void>{};
  }

  Result<void> push_frame(std::string_view publication_id, const media::I420Frame& frame) override {
    std::lock_guard lock(mutex_);
    auto live = std::find_if(publications_.begin(), publications_.end(),
                             [&](const media::Publication& p) { return p.id == publication_id; });
    if (live == publications_.end()) return fail(fmt::format("no live publication {}", publication_id));
    ++frames_[std::string(publication_id)];
    last_frame_ = media::FrameSize{frame.width, frame.height};
    push_times_.push_back(std::chrono::steady_clock::now());
    return {};
  }

  boost::asio::awaitable<void> close() override {
    record("close");
    set_state(media::ConnectionState::Disconnected);
    ended_ = true;
    if (wake_) wake_->cancel();
    co_return;
  }

  // Queues an event for the stream. Call on the room's executor, or while its
  // io_context is not running.
  void deliver(media::RoomEvent event) {
    if (std::holds_alternative<media::room_event::Disconnected>(event)) {
      set_state(media::ConnectionState::Disconnected);
      ended_ = true;
    }
    events_.push_back(std::move(event));
    if (wake_) wake_->cancel();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<SentData> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t unpublish_calls() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(calls_.begin(), calls_.end(), [](const std::string& c) { return c.starts_with("unpublish "); }));
  }
  std::size_t frames_pushed(const std::string& publication_id) const {
    std::lock_guard lock(mutex_);
    auto it = frames_.find(publication_id);
    return it == frames_.end() ? 0 : it->second;
  }
  std::optional<media::FrameSize> last_frame() const {
    std::lock_guard lock(mutex_);
    return last_frame_;
  }
  // When each accepted frame arrived, in order (any publication).
  std::vector<std::chrono::steady_clock::time_point> push_times() const {
    std::lock_guard lock(mutex_);
    return push_times_;
  }

  std::optional<std::string> connect_failure;
  std::optional<std::string> publish_failure;
  std::optional<std::string> unpublish_failure;
  std::optional<std::string> data_failure;
  std::chrono::milliseconds publish_delay{0};  // a publication's answer takes this long

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void set_state(media::ConnectionState state) {
    std::lock_guard lock(mutex_);
    state_ = state;
  }

  mutable std::mutex mutex_;
  media::ConnectionState state_ = media::ConnectionState::Disconnected;
  std::vector<std::string> calls_;
  std::vector<media::Publication> publications_;
  std::vector<SentData> sent_;
  std::map<std::string, std::size_t> frames_;
  std::optional<media::FrameSize> last_frame_;
  std::vector<std::chrono::steady_clock::time_point> push_times_;
  int published_ = 0;
  // The stream lives on the room's executor and needs no lock.
  std::unique_ptr<boost::asio::steady_timer> wake_;
  std::deque<media::RoomEvent> events_;
  bool ended_ = false;
};

// Hands a FakeRoom to code that takes ownership of its room (the room manager drops
// it when its connection ends), while the test keeps reading what it recorded.
class SharedFakeRoom final : public media::Room {
 public:
  explicit SharedFakeRoom(std::shared_ptr<FakeRoom> room) : room_(std::move(room)) {}
  boost::asio::awaitable<Result<media::RoomInfo>> connect(std::string url, std::string token) override {
    return room_->connect(std::move(url), std::move(token));
  }
  boost::asio::awaitable<std::optional<media::RoomEvent>> next_event() override { return room_->next_event(); }
  media::ConnectionState state() const override { return room_->state(); }
  boost::asio::awaitable<Result<std::string>> publish_screen_track(media::ScreenTrackOptions options) override {
    return room_->publish_screen_track(std::move(options));
  }
  boost::asio::awaitable<Result<void>> unpublish(std::string publication_id) override {
    return room_->unpublish(std::move(publication_id));
  }
  std::vector<media::Publication> publications() const override { return room_->publications(); }
  boost::asio::awaitable<Result<void>> publish_data(std::string payload, media::DataDelivery delivery,
                                                    std::vector<std::string> destinations) override {
    return room_->publish_data(std::move(payload), delivery, std::move(destinations));
  }
  Result<void> push_frame(std::string_view publication_id, const media::I420Frame& frame) override {
    return room_->push_frame(publication_id, frame);
  }
  boost::asio::awaitable<void> close() override { return room_->close(); }

 private:
  std::shared_ptr<FakeRoom> room_;
};

}  // namespace zelbra::testing
