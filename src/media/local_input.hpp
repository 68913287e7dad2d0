// What the student does with their own keyboard and mouse while the teacher is in
// control. The student stays in charge: holding Ctrl+Esc ends remote control whatever
// window has the focus, and any local input pauses the teacher's (`RemoteInputFilter`).
// Input the app injected for the teacher is never reported.
#pragma once

#include <functional>

#include "util/result.hpp"

namespace zelbra::media {

struct LocalInputCallbacks {
  // Once per hold of Ctrl+Esc that lasted two seconds.
  std::function<void()> stop_chord_held;
  // The student pressed or released a key or button, scrolled or moved the pointer.
  // Rate-limited: at most one call per 100 ms, and the last event of a burst is
  // reported within 100 ms, so "two seconds after the last local input" is off by at
  // most that much.
  std::function<void()> local_activity;
};

// Contract:
// - Created through the platform factory; creation fails with `ErrorKind::Unavailable`
//   and a reason when local input cannot be watched here (no display, no XInput 2).
// - It observes input without grabbing it: no other program loses a shortcut, and a
//   grab by the window manager does not hide input from it.
// - `start` runs a thread of the watch's own; the callbacks run on it, so they must be
//   cheap (post the work elsewhere) and must not call `stop`. `start` fails when the
//   watch already runs. `stop` joins the thread promptly and may be called any number
//   of times; destroying the watch stops it. Both wait for a round trip to the display
//   server. Input is seen only while started: nothing from a stopped spell is reported
//   by the next start, so one watch can serve every control session.
class LocalInputWatch {
 public:
  virtual ~LocalInputWatch() = default;

  virtual Result<void> start(LocalInputCallbacks callbacks) = 0;
  virtual void stop() = 0;
};

}  // namespace zelbra::media
