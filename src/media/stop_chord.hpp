// Ctrl+Esc held down for two seconds ends remote control, whichever window has the
// focus. The rule is the overlay page's: Escape pressed while Control is held starts
// the wait, releasing either key cancels it, and auto-repeated presses while the keys
// stay down do not restart it. Fed with the student's own key events only, so keys
// the app types for the teacher can never end the session.
#pragma once

#include <chrono>
#include <optional>

namespace zelbra::media {

class StopChordDetector {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Key { Control, Escape, Other };

  explicit StopChordDetector(std::chrono::milliseconds hold = std::chrono::milliseconds(2000)) : hold_(hold) {}

  void key(Key which, bool pressed, Clock::time_point now);
  // When `poll` should be asked next: the moment the running wait reaches the hold
  // time; none while nothing is waiting.
  std::optional<Clock::time_point> deadline() const;
  // True once per hold that reached the hold time (the measured time decides, not a
  // timer: a wake-up may come early). After it fired, the keys must be released before
  // the next hold counts.
  bool poll(Clock::time_point now);

  // Forgets held keys and any running wait (the watch lost track of the keyboard).
  void reset();

 private:
  std::chrono::milliseconds hold_;
  bool control_held_ = false;
  std::optional<Clock::time_point> started_;
  bool fired_ = false;  // this hold already fired; cleared by releasing Control or Escape
};

}  // namespace zelbra::media
