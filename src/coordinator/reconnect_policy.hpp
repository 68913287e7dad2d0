// What the push channel does after a connection ends: the decision by close code,
// the 4401 streak, and the backoff schedule (1 s doubling to 30 s, ±20 % jitter).
// Pure, so every rule can be checked without a server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelbra::coordinator {

inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseAbnormal = 1006;
inline constexpr std::uint16_t kCloseTooBig = 1009;
inline constexpr std::uint16_t kCloseTokenRejected = 4401;
inline constexpr std::uint16_t kCloseDeviceRevoked = 4403;
inline constexpr std::uint16_t kCloseDead = 4408;
inline constexpr std::uint16_t kCloseReceiveError = 4500;

struct ReconnectSettings {
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{30000};
  std::chrono::milliseconds long_lived{60000};  // a connection up this long resets backoff and streak
  unsigned reauth_after_rejections = 5;
};

struct CloseDecision {
  bool force_refresh = false;        // first 4401 in a row: refresh the token now
  bool ask_for_sign_in = false;      // fifth 4401 in a row: "auth:reauth_required" "token_rejected"
  bool device_revoked = false;       // 4403: clear the device id, tell the UI, end the loop
  unsigned rejections = 0;           // the 4401 streak after this close
};

class ReconnectPolicy {
 public:
  explicit ReconnectPolicy(ReconnectSettings settings = {}) : settings_(settings), backoff_(settings.initial_backoff) {}

  // A connection ended with `code` after `uptime` (measured from the attempt's start).
  CloseDecision on_closed(std::uint16_t code, std::chrono::milliseconds uptime);
  // (An attempt that failed before anything connected changes neither; only the wait applies.)

  // The base delay before the next attempt; call take_delay to consume it.
  std::chrono::milliseconds backoff() const { return backoff_; }
  // The delay to sleep now: backoff × (1 + jitter), jitter in [−0.2, 0.2); then the
  // backoff doubles up to its cap.
  std::chrono::milliseconds take_delay(double jitter);

  unsigned rejections() const { return rejections_; }

 private:
  ReconnectSettings settings_;
  std::chrono::milliseconds backoff_;
  unsigned rejections_ = 0;
};

// A uniformly drawn jitter in [−0.2, 0.2) from the system's secure generator.
double draw_jitter();

}  // namespace zelbra::coordinator
