/*
 * Decides, from the times callers pass in, whether an input event may go and whether a log line
 * may be written. `RateLimiter` refills its tokens from the time since its last call, and
 * `LogThrottle` keeps a time and a count per key. Neither locks its state.
 */
#include "media/flood_guard.hpp"

#include <algorithm>

namespace zelbra::media {
namespace {
// Senders are room participants; a room with more than this many noisy ones has the
// oldest entries forgotten rather than growing without end.
constexpr std::size_t kMaxThrottleKeys = 256;
}  // namespace

bool always_obeyed(const InputAction& action) {
  return std::holds_alternative<input::KeyUp>(action) || std::holds_alternative<input::MouseUp>(action) ||
         std::holds_alternative<input::ReleaseKeys>(action) || std::holds_alternative<input::ConsentRevoke>(action);
}

bool RateLimiter::allow(GuardClock::time_point now) {
  if (last_) {
    const std::chrono::duration<double> elapsed = now - *last_;
    // At a rate of 300, 10 ms adds 3 tokens, up to `burst_`. Time standing still adds none.
    if (elapsed.count() > 0) tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
  }
  last_ = now;
  if (tokens_ >= 1.0) {
    tokens_ -= 1.0;
    return true;
  }
  ++dropped_;
  return false;
}

std::optional<std::uint64_t> LogThrottle::admit(std::string_view key, GuardClock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    if (entries_.size() >= kMaxThrottleKeys) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      // The forgotten key's held-back count is lost with it.
      entries_.erase(oldest);
    }
    entries_.emplace(std::string(key), Entry{now, 0});
    return 0;
  }
  if (now - it->second.last < period_) {
    ++it->second.held_back;
    return std::nullopt;
  }
  const std::uint64_t held_back = it->second.held_back;
  it->second = Entry{now, 0};
  return held_back;
}

}  // namespace zelbra::media
