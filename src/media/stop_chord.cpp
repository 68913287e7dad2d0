/*
 * A small state machine over times the caller passes in: key events start or cancel a wait, and
 * `poll` turns a wait that has lasted long enough into a single true.
 */
#include "media/stop_chord.hpp"

namespace zelbra::media {

void StopChordDetector::key(Key which, bool pressed, Clock::time_point now) {
  switch (which) {
    case Key::Control:
      control_held_ = pressed;
      if (!pressed) {
        started_.reset();
        fired_ = false;
      }
      return;
    case Key::Escape:
      if (!pressed) {
        started_.reset();
        fired_ = false;
        return;
      }
      // A repeat (or a second press before a release) keeps the wait it belongs to.
      if (control_held_ && !started_ && !fired_) started_ = now;
      return;
    case Key::Other:
      return;
  }
}

std::optional<StopChordDetector::Clock::time_point> StopChordDetector::deadline() const {
  if (!started_) return std::nullopt;
  return *started_ + hold_;
}

bool StopChordDetector::poll(Clock::time_point now) {
  // Reaching the hold time exactly counts: with 2000 ms, an elapsed 1999 ms gives false and 2000
  // ms true.
  if (!started_ || now - *started_ < hold_) return false;
  started_.reset();
  fired_ = true;
  return true;
}

void StopChordDetector::reset() {
  control_held_ = false;
  started_.reset();
  fired_ = false;
}

}  // namespace zelbra::media
