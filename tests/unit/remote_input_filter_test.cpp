/*
 * Checks how input on the local machine holds back remote input for a while. Lists of steps drive
 * one filter through note_local_input, remote_allowed and pause_ended, with the current instant
 * passed in, so nothing sleeps. The calls share one pause and whether its end was already
 * reported, so the order of steps matters. A second test ties resume_at to the same deadline.
 */
#include "media/remote_input_filter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelbra::media {
namespace {

using ms = std::chrono::milliseconds;

enum class Op { Local, Allowed, Ended };

struct Step {
  Op op;
  int at;       // ms
  // For Local, true means the input started a pause rather than extended one. For Ended, true
  // comes once per pause.
  bool expect;  // what the call returns
};

TEST(RemoteInputFilter, PausesAfterLocalInput) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // The filter's default pause is 2000 ms: input at 1500 moves the end to 3500, so 3499 is refused
  // and 3500 allowed. An earlier instant never pulls the end back: after input at 1000, one at 500
  // would give 2500, but 3000 stands.
  const std::vector<Case> cases = {
      {"allowed before any local input",
       {{Op::Allowed, 0, true}, {Op::Ended, 0, false}, {Op::Allowed, 100000, true}}},
      {"the first local input starts a pause, more input extends it",
       {{Op::Local, 0, true}, {Op::Allowed, 0, false}, {Op::Local, 1500, false}, {Op::Allowed, 2000, false},
        {Op::Allowed, 3499, false}, {Op::Allowed, 3500, true}}},
      {"the pause ends two seconds after the last local input, reported once",
       {{Op::Local, 0, true}, {Op::Ended, 1999, false}, {Op::Ended, 2000, true}, {Op::Ended, 2001, false},
        {Op::Allowed, 2001, true}}},
      {"local input after the pause ended starts a new one",
       {{Op::Local, 0, true}, {Op::Ended, 2500, true}, {Op::Local, 3000, true}, {Op::Allowed, 4999, false},
        {Op::Ended, 4999, false}, {Op::Ended, 5000, true}}},
      {"a lapsed pause nobody asked about: the new input starts again, one end follows",
       {{Op::Local, 0, true}, {Op::Local, 2500, true}, {Op::Ended, 3000, false}, {Op::Ended, 4500, true},
        {Op::Ended, 9000, false}}},
      {"steady typing keeps the pause without starting it again",
       {{Op::Local, 0, true}, {Op::Local, 1000, false}, {Op::Local, 2000, false}, {Op::Local, 3000, false},
        {Op::Local, 4000, false}, {Op::Allowed, 5999, false}, {Op::Ended, 5999, false}, {Op::Ended, 6000, true}}},
      {"input at an earlier instant does not shorten the pause",
       {{Op::Local, 1000, true}, {Op::Local, 500, false}, {Op::Allowed, 2999, false}, {Op::Allowed, 3000, true}}},
  };
  const auto zero = RemoteInputFilter::Clock::time_point{} + std::chrono::hours(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteInputFilter filter;
    for (const auto& step : c.steps) {
      // Steps share a filter and a failed EXPECT does not stop the loop, so the trace gives the
      // time of the step that failed.
      SCOPED_TRACE(step.at);
      const auto now = zero + ms(step.at);
      switch (step.op) {
        case Op::Local: EXPECT_EQ(filter.note_local_input(now), step.expect) << "local"; break;
        case Op::Allowed: EXPECT_EQ(filter.remote_allowed(now), step.expect) << "allowed"; break;
        case Op::Ended: EXPECT_EQ(filter.pause_ended(now), step.expect) << "ended"; break;
      }
    }
  }
}

TEST(RemoteInputFilter, ResumeAtIsWhenRemoteInputIsAllowedAgain) {
  const auto zero = RemoteInputFilter::Clock::time_point{} + std::chrono::hours(1);
  RemoteInputFilter filter(ms(30));
  EXPECT_EQ(filter.resume_at(zero), std::nullopt);
  filter.note_local_input(zero);
  filter.note_local_input(zero + ms(10));
  ASSERT_TRUE(filter.resume_at(zero + ms(10)));
  const auto resume = *filter.resume_at(zero + ms(10));
  // The last input counts: 10 ms plus the 30 ms pause is 40 ms.
  EXPECT_EQ(resume, zero + ms(40));
  EXPECT_FALSE(filter.remote_allowed(resume - ms(1)));
  EXPECT_TRUE(filter.remote_allowed(resume));
  // The deadline itself is already outside the pause, so resume_at and remote_allowed agree at
  // that instant.
  EXPECT_EQ(filter.resume_at(resume), std::nullopt);
}

}  // namespace
}  // namespace zelbra::media
