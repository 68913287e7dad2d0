// The student's own mouse and keyboard come first: any local input pauses the
// teacher's input until two seconds have passed since the last local event. The same
// stage as in Chromium's remote-desktop host, without its platform parts: the
// platform's watch tells local input from injected input, this only keeps the time.
// Not thread-safe: one owner (the io thread) calls it.
#pragma once

#include <chrono>
#include <optional>

namespace zelbra::media {

class RemoteInputFilter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RemoteInputFilter(std::chrono::milliseconds pause = std::chrono::milliseconds(2000)) : pause_(pause) {}

  // The student's input at `now`. True when this starts a pause, i.e. remote input was
  // allowed right before: the caller then releases whatever the teacher holds down and
  // tells the teacher once. Later local input only extends the pause.
  bool note_local_input(Clock::time_point now);
  // False until the pause time has passed since the last local input.
  bool remote_allowed(Clock::time_point now) const;
  // When the running pause ends if no more local input comes; none when remote input
  // is allowed at `now`. For the caller's timer that tells the teacher input is back.
  std::optional<Clock::time_point> resume_at(Clock::time_point now) const;
  // True once for each started pause, at the first call after it has ended. A pause
  // that lapsed and was followed by new local input before anyone asked counts as
  // ended by that new one's start: then `note_local_input` reports a start again and
  // this reports a single end afterwards.
  bool pause_ended(Clock::time_point now);

 private:
  std::chrono::milliseconds pause_;
  std::optional<Clock::time_point> last_local_;
  bool announced_ = false;  // a started pause whose end has not been reported yet
};

}  // namespace zelbra::media
