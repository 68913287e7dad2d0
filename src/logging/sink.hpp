// Internals of the logging module, shared by init() and the module's tests: the sink
// that owns both outputs, and the pieces of a line that tests need to pin down.
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace zelbra::log {

// "2026-12-15T02:45:00.123456Z" (UTC), or "<unknown time>" when the seconds cannot be
// turned into a calendar date.
std::string format_timestamp(std::time_t seconds, long microseconds);
// The current time, formatted as above.
std::string now_timestamp();

// format_line with a given timestamp, so that both copies of a record carry the same time.
std::string format_line_at(const Record& record, std::string_view timestamp, bool colour);

// Writes all bytes to a descriptor, retrying partial and interrupted writes. False on
// any other error.
bool write_all(int fd, std::string_view bytes);

// The descriptor the terminal copy of the log goes to: for a pipe or a terminal, a
// non-blocking description of its own (the shared one keeps its flags), so a reader
// that stops reading, or a terminal on hold, loses lines of that copy instead of
// freezing every thread that logs; otherwise `fd` itself. Never fails.
int terminal_copy_fd(int fd);

// The process-wide sink: the file (through the rotating writer, never coloured) when
// there is one, and a copy on `stderr_fd` (coloured when asked). Records are formatted
// on the calling thread; the lock only covers the writes, one record at a time.
class Sink {
 public:
  Sink(std::unique_ptr<RotatingWriter> file, int stderr_fd, bool colour);

  bool colour() const { return colour_; }
  // Fails when the sink already has a file.
  Result<void> attach(std::unique_ptr<RotatingWriter> file);

  void write(const Record& record);
  // Both renderings of one record; `coloured` is only used when colour() is set.
  void emit(std::string_view plain, std::string_view coloured);

 private:
  std::mutex mutex_;
  std::unique_ptr<RotatingWriter> file_;
  int stderr_fd_;
  bool colour_;
};

}  // namespace zelbra::log
