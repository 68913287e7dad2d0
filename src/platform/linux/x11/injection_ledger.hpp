// What the XTest synthesizer has just sent. The X server reports the teacher's
// injected events and those of any other XTest client (a test playing the student,
// an on-screen keyboard) through the same XTEST devices, so the local-input watch
// asks the ledger whether an XTEST event was ours before it counts it as the
// student's. Entries older than a couple of seconds are never matched: a lost event
// must not make a later local one look injected.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

namespace zelbra::platform::x11 {

class InjectionLedger {
 public:
  enum class Kind : std::uint8_t { KeyDown, KeyUp, ButtonDown, ButtonUp, Motion };
  using Clock = std::chrono::steady_clock;

  explicit InjectionLedger(std::chrono::milliseconds keep = std::chrono::milliseconds(2000)) : keep_(keep) {}

  // The synthesizer, right before each fake event (detail: key code or button; 0 for
  // motion).
  void record(Kind kind, unsigned detail);
  // The watch, for each event of an XTEST device: true when it is the oldest matching
  // event the synthesizer sent (it is then taken off the ledger).
  bool consume(Kind kind, unsigned detail);

 private:
  struct Entry {
    Kind kind;
    unsigned detail;
    Clock::time_point at;
  };
  void expire(Clock::time_point now);

  std::chrono::milliseconds keep_;
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

// The process's one ledger: the synthesizer and the watch each reach the X server on
// a connection of their own, but the XTEST devices they see are the same.
InjectionLedger& injection_ledger();

}  // namespace zelbra::platform::x11
