#include "platform/linux/x11/injection_ledger.hpp"

#include <algorithm>

namespace zelbra::platform::x11 {
namespace {
// A burst of typing is a few thousand events; anything beyond is a stuck reader, and
// the oldest entries go first.
constexpr std::size_t kMaxEntries = 8192;
}  // namespace

void InjectionLedger::expire(Clock::time_point now) {
  while (!entries_.empty() && now - entries_.front().at > keep_) entries_.pop_front();
  while (entries_.size() > kMaxEntries) entries_.pop_front();
}

void InjectionLedger::record(Kind kind, unsigned detail) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  entries_.push_back({kind, detail, now});
  expire(now);
}

bool InjectionLedger::consume(Kind kind, unsigned detail) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  expire(now);
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.kind == kind && e.detail == detail; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

InjectionLedger& injection_ledger() {
  static InjectionLedger ledger;
  return ledger;
}

}  // namespace zelbra::platform::x11
