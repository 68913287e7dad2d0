/*
 * Turns a close code and an uptime into a decision, and keeps the two values that carry over
 * between attempts: the backoff and the streak of rejected tokens. The caller reports the close
 * first and then takes the delay, because a close may reset the backoff.
 */
#include "coordinator/reconnect_policy.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>

namespace zelbra::coordinator {

CloseDecision ReconnectPolicy::on_closed(std::uint16_t code, std::chrono::milliseconds uptime) {
  // This comes before the switch, so a 4401 after a long connection counts as the first of a new
  // streak.
  if (uptime >= settings_.long_lived) {
    rejections_ = 0;
    backoff_ = settings_.initial_backoff;
  }
  CloseDecision decision;
  switch (code) {
    case kCloseTokenRejected:
      ++rejections_;
      if (rejections_ == 1) {
        decision.force_refresh = true;
        backoff_ = settings_.initial_backoff;
      } else if (rejections_ == settings_.reauth_after_rejections) {
        decision.ask_for_sign_in = true;
      }
      break;
    case kCloseDeviceRevoked:
      decision.device_revoked = true;
      break;
    default:  // 1000 and every other code end the streak
      rejections_ = 0;
      break;
  }
  decision.rejections = rejections_;
  return decision;
}

// With a backoff of 1000 ms, a jitter of 0.5 is clamped to 0.2 and gives 1200 ms; the next base is
// 2000 ms.
std::chrono::milliseconds ReconnectPolicy::take_delay(double jitter) {
  jitter = std::clamp(jitter, -0.2, 0.2);
  const double scaled = static_cast<double>(backoff_.count()) * (1.0 + jitter);
  const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(std::max(0.0, std::floor(scaled))));
  backoff_ = std::min(backoff_ * 2, settings_.max_backoff);
  return delay;
}

double draw_jitter() {
  std::uint64_t bits = 0;
  // Without random bytes the wait simply goes unjittered.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&bits), sizeof(bits)) != 1) return 0.0;
  // 53 random bits give a uniform double in [0, 1).
  const double unit = static_cast<double>(bits >> 11) / static_cast<double>(std::uint64_t{1} << 53);
  return -0.2 + 0.4 * unit;
}

}  // namespace zelbra::coordinator
