/*
 * Runs the reconnect timing and close-code rules of ReconnectPolicy without a socket or a clock,
 * since jitter and connection lifetime are passed in as arguments. A round is on_closed, which
 * updates the rejection streak and returns a decision, then take_delay, which returns the wait and
 * moves the backoff on. Both work on state inside one policy object, so every test or table row
 * starts with its own.
 */
#include <gtest/gtest.h>

#include "coordinator/reconnect_policy.hpp"

namespace zelbra::coordinator {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectPolicy, BackoffDoublesToItsCap) {
  ReconnectPolicy policy;
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(policy.take_delay(0.0).count());
  // The sixth wait would be 32000 by doubling; it is held at 30000 and stays there.
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
}

TEST(ReconnectPolicy, JitterStaysWithinTwentyPercent) {
  struct Case {
    double jitter;
    long expected_ms;
  };
  // Jitter is a fraction of the wait: 1000 ms times 1.19999 is 1199.99, cut to 1199 and not
  // rounded. Values beyond the range are clamped, so 5.0 counts as 0.2 and gives 1200.
  const Case cases[] = {{-0.2, 800}, {0.19999, 1199}, {0.0, 1000}, {-5.0, 800}, {5.0, 1200}};
  for (const auto& c : cases) {
    ReconnectPolicy policy;
    EXPECT_EQ(policy.take_delay(c.jitter).count(), c.expected_ms) << c.jitter;
  }
  for (int i = 0; i < 1000; ++i) {
    const double j = draw_jitter();
    ASSERT_GE(j, -0.2);
    ASSERT_LT(j, 0.2);
  }
}

TEST(ReconnectPolicy, FiveRejectionsInARowRefreshOnceAndAskForSignInOnce) {
  ReconnectPolicy policy;
  int refreshes = 0, sign_ins = 0;
  std::vector<long> waits;
  for (int i = 0; i < 7; ++i) {
    auto decision = policy.on_closed(kCloseTokenRejected, 2s);
    refreshes += decision.force_refresh;
    sign_ins += decision.ask_for_sign_in;
    EXPECT_EQ(decision.rejections, static_cast<unsigned>(i + 1));
    waits.push_back(policy.take_delay(0.0).count());
  }
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(sign_ins, 1);
  EXPECT_EQ(waits, (std::vector<long>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));  // growing waits
}

TEST(ReconnectPolicy, CloseCodesTable) {
  struct Case {
    std::uint16_t code;
    bool revoked;
    unsigned streak_after;  // after one earlier 4401
  };
  // Every row starts with a streak of 1: another rejection makes it 2, a revoked device leaves it
  // alone, and the other codes clear it.
  const Case cases[] = {
      {kCloseNormal, false, 0},        {kCloseAbnormal, false, 0}, {kCloseDead, false, 0},
      {kCloseReceiveError, false, 0},  {4000, false, 0},           {kCloseDeviceRevoked, true, 1},
      {kCloseTokenRejected, false, 2},
  };
  for (const auto& c : cases) {
    ReconnectPolicy policy;
    policy.on_closed(kCloseTokenRejected, 1s);
    auto decision = policy.on_closed(c.code, 1s);
    EXPECT_EQ(decision.device_revoked, c.revoked) << c.code;
    EXPECT_EQ(decision.rejections, c.streak_after) << c.code;
    EXPECT_FALSE(decision.force_refresh) << c.code;
  }
}

TEST(ReconnectPolicy, ALongLivedConnectionResetsBackoffAndStreak) {
  ReconnectPolicy policy;
  for (int i = 0; i < 4; ++i) {
    policy.on_closed(kCloseTokenRejected, 1s);
    (void)policy.take_delay(0.0);
  }
  // These four make the 59 s close below the fifth rejection in a row, the one that asks for
  // sign-in.
  ASSERT_EQ(policy.rejections(), 4u);
  ASSERT_GT(policy.backoff(), 1000ms);

  // 59 s is not enough; 60 s is.
  auto short_lived = policy.on_closed(kCloseTokenRejected, 59s);
  EXPECT_TRUE(short_lived.ask_for_sign_in);
  auto long_lived = policy.on_closed(kCloseTokenRejected, 60s);
  EXPECT_TRUE(long_lived.force_refresh);  // a fresh streak starts at one
  EXPECT_EQ(long_lived.rejections, 1u);
  EXPECT_EQ(policy.backoff(), 1000ms);
}

}  // namespace
}  // namespace zelbra::coordinator
