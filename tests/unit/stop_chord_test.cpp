/*
 * Tests a detector that fires once when Escape is pressed while Control is down and both stay
 * held, for two seconds by default. The tests pass the time in with each key event and each poll,
 * so holds of several seconds are replayed without sleeping. Key events build up the state, and
 * poll tells whether the hold is complete. The deadline test looks at the same state as a caller
 * would that sleeps until the hold is due.
 */
#include "media/stop_chord.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelbra::media {
namespace {

using Key = StopChordDetector::Key;
using ms = std::chrono::milliseconds;

// One step: a key event at `at` ms, or (with `poll`) a look at the clock at `at` ms.
struct Step {
  int at;
  Key key = Key::Other;
  bool pressed = true;
  bool poll = false;
};
Step press(int at, Key key) { return {at, key, true, false}; }
Step release(int at, Key key) { return {at, key, false, false}; }
// Key and pressed are filler here, since the replay loop ignores both when poll is set.
Step look(int at) { return {at, Key::Other, true, true}; }

TEST(StopChordDetector, Holds) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<int> fired_at;  // the looks that fired
  };
  // The wait counts from the Escape press: in the first case that is 100, so 2099 is too early and
  // 2100 fires. Only a fresh Escape press under a held Control starts a wait; repeats do not, nor
  // does Control pressed again while Escape stays down.
  const std::vector<Case> cases = {
      {"held two seconds fires once",
       {press(0, Key::Control), press(100, Key::Escape), look(2099), look(2100), look(2500), look(9000)},
       {2100}},
      {"Escape released at 1.5 s cancels",
       {press(0, Key::Control), press(0, Key::Escape), release(1500, Key::Escape), look(2000), look(5000)},
       {}},
      {"Control released at 1.5 s cancels",
       {press(0, Key::Control), press(0, Key::Escape), release(1500, Key::Control), look(2000)},
       {}},
      {"auto-repeat does not restart the wait",
       {press(0, Key::Control), press(0, Key::Escape), press(500, Key::Escape), press(1900, Key::Escape), look(2000)},
       {2000}},
      {"auto-repeat after firing does not fire again",
       {press(0, Key::Control), press(0, Key::Escape), look(2000), press(2100, Key::Escape), look(4100),
        press(4200, Key::Escape), look(8000)},
       {2000}},
      {"Escape before Control does not count (as on the page)",
       {press(0, Key::Escape), press(100, Key::Control), look(2100), look(5000)},
       {}},
      {"Escape pressed again after Control came counts from then",
       {press(0, Key::Escape), press(100, Key::Control), release(200, Key::Escape), press(300, Key::Escape),
        look(2299), look(2300)},
       {2300}},
      {"another key while holding does not cancel",
       {press(0, Key::Control), press(0, Key::Escape), press(800, Key::Other), release(900, Key::Other), look(2000)},
       {2000}},
      {"another key between Control and Escape",
       {press(0, Key::Control), press(100, Key::Other), press(200, Key::Escape), look(2200)},
       {2200}},
      {"Escape alone never fires",
       {press(0, Key::Escape), look(2000), look(10000)},
       {}},
      {"Control released before Escape was pressed",
       {press(0, Key::Control), release(50, Key::Control), press(100, Key::Escape), look(2100)},
       {}},
      {"a new hold after releasing fires again",
       {press(0, Key::Control), press(0, Key::Escape), look(2000), release(2500, Key::Escape),
        press(3000, Key::Escape), look(4999), look(5000)},
       {2000, 5000}},
      {"a look before the keys were released after firing",
       {press(0, Key::Control), press(0, Key::Escape), look(2000), release(2100, Key::Control),
        press(2200, Key::Control), look(4300)},
       {2000}},
  };
  // A fixed origin keeps the real time out of the results, and the extra hour sets step 0 apart
  // from a default time_point.
  const auto zero = StopChordDetector::Clock::time_point{} + std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StopChordDetector detector;
    std::vector<int> fired;
    for (const auto& step : c.steps) {
      const auto now = zero + ms(step.at);
      if (step.poll) {
        // Firings are collected and compared as a whole list, so one too many fails just like a
        // missing one.
        if (detector.poll(now)) fired.push_back(step.at);
      } else {
        detector.key(step.key, step.pressed, now);
      }
    }
    EXPECT_EQ(fired, c.fired_at);
  }
}

// The watch sleeps until the deadline; it must be the moment the hold completes.
TEST(StopChordDetector, DeadlineFollowsTheWait) {
  const auto zero = StopChordDetector::Clock::time_point{} + std::chrono::hours(1);
  StopChordDetector detector(ms(50));
  EXPECT_FALSE(detector.deadline());
  detector.key(Key::Control, true, zero);
  EXPECT_FALSE(detector.deadline());
  detector.key(Key::Escape, true, zero + ms(10));
  ASSERT_TRUE(detector.deadline());
  // Escape went down at 10 and the hold is 50 ms, which gives 60; the repeat at 40 must not move
  // it to 90.
  EXPECT_EQ(*detector.deadline(), zero + ms(60));
  detector.key(Key::Escape, true, zero + ms(40));  // a repeat
  EXPECT_EQ(*detector.deadline(), zero + ms(60));
  EXPECT_TRUE(detector.poll(zero + ms(60)));
  // Both keys are still down, but a deadline left in the past would wake a sleeping caller again
  // and again.
  EXPECT_FALSE(detector.deadline());
  // Both held keys must be forgotten: if only Escape were, the press at 70 would set a deadline of
  // 120.
  detector.reset();
  detector.key(Key::Escape, true, zero + ms(70));  // Control is no longer known to be held
  EXPECT_FALSE(detector.deadline());
}

}  // namespace
}  // namespace zelbra::media
