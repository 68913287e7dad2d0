// Limits on what the room's other participants can make this computer do: how fast
// the controller's input is obeyed, and how often an ignored packet is logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "media/data_messages.hpp"

namespace zelbra::media {

using GuardClock = std::chrono::steady_clock;

// A token bucket: `rate` events a second on average, bursts of up to `burst`.
class RateLimiter {
 public:
  RateLimiter(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}
  // True when this event may go; false counts it as dropped.
  bool allow(GuardClock::time_point now);
  std::uint64_t dropped() const { return dropped_; }

 private:
  double rate_;
  double burst_;
  double tokens_;
  std::optional<GuardClock::time_point> last_;
  std::uint64_t dropped_ = 0;
};

// No person clicks, types or moves a mouse faster than this; a console that does is
// broken or hostile. Releases always pass (see `always_obeyed`).
inline constexpr double kInputRate = 300;   // events a second
inline constexpr double kInputBurst = 600;  // events at once

// Releases and the end of control: never rate-limited, since dropping one would leave
// a key or a button held, or control running.
bool always_obeyed(const InputAction& action);

// One log line per key (a reason and a sender) per period: the first at once, later
// ones held back and counted, the count told with the next line that is written.
class LogThrottle {
 public:
  explicit LogThrottle(std::chrono::milliseconds period = std::chrono::minutes(1)) : period_(period) {}
  // The number held back since the last line, when a line may be written now; none
  // when it is held back (and counted).
  std::optional<std::uint64_t> admit(std::string_view key, GuardClock::time_point now);

 private:
  struct Entry {
    GuardClock::time_point last;
    std::uint64_t held_back = 0;
  };
  std::chrono::milliseconds period_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace zelbra::media
