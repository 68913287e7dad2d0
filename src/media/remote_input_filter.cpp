/*
 * Measures the pause from the latest local event using times the caller passes in, while a
 * separate flag lets each announced pause report its end once.
 */
#include "media/remote_input_filter.hpp"

namespace zelbra::media {

bool RemoteInputFilter::note_local_input(Clock::time_point now) {
  // Asked before the new time is stored, since afterwards this very event would make the pause
  // look already running.
  const bool starts = remote_allowed(now);
  // A clock that stepped back must not shorten the pause already running.
  if (!last_local_ || now > *last_local_) last_local_ = now;
  if (starts) announced_ = true;
  return starts;
}

bool RemoteInputFilter::remote_allowed(Clock::time_point now) const {
  return !last_local_ || now - *last_local_ >= pause_;
}

std::optional<RemoteInputFilter::Clock::time_point> RemoteInputFilter::resume_at(Clock::time_point now) const {
  if (remote_allowed(now)) return std::nullopt;
  return *last_local_ + pause_;
}

bool RemoteInputFilter::pause_ended(Clock::time_point now) {
  if (!announced_ || !remote_allowed(now)) return false;
  announced_ = false;
  return true;
}

}  // namespace zelbra::media
