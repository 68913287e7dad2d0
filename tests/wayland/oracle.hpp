// The oracle: a native Wayland window of four known colours that reports the input it
// gets (tests/wayland/oracle/oracle.c has the colours and the events). It runs as a
// program of its own, named by ZELBRA_WAYLAND_ORACLE; its events come from its stdout,
// one JSON object a line, and are read on a thread of their own.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <sys/types.h>

#include "util/result.hpp"

namespace zelbra::testing::wayland {

using OracleEvent = boost::json::object;

// The event's "event" member, e.g. "key"; empty when missing.
std::string_view event_name(const OracleEvent& event);

// Contract:
// - Events are taken in order: a wait passes over the events before the one it returns,
//   and they are gone for later waits.
// - A wait fails with `ErrorKind::TimedOut` when no accepted event comes in time, and at
//   once when the oracle's output ended or it printed a line that is not a JSON object
//   (`ErrorKind::Malformed`).
// - The destructor ends the program: it closes its stdin, asks it with SIGTERM, and kills
//   it if it lingers.
class Oracle {
 public:
  // Fails with `ErrorKind::Unavailable` when ZELBRA_WAYLAND_ORACLE is not set (tests skip
  // then), otherwise when the program cannot be started.
  static Result<std::unique_ptr<Oracle>> launch();
  ~Oracle();
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  // The "ready" event: fullscreen at the monitor's size, drawn, and settled.
  Result<OracleEvent> wait_ready(std::chrono::milliseconds timeout);
  Result<OracleEvent> wait_for(const std::function<bool(const OracleEvent&)>& accepts,
                               std::chrono::milliseconds timeout);

 private:
  Oracle(pid_t pid, int input, int output);
  void read_events();
  void take_line(std::string_view line);

  pid_t pid_;
  int input_;   // the oracle's stdin; closing it asks the oracle to end
  int output_;  // the oracle's stdout

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<OracleEvent> events_;
  std::string malformed_;  // the first line that was not an event
  bool ended_ = false;

  std::thread reader_;  // last: it uses everything above
};

}  // namespace zelbra::testing::wayland
