// While the teacher is in control, the student's own keyboard and mouse come first:
// Ctrl+Esc held for two seconds in any window ends control, and any local input pauses
// the teacher's. The guard owns the platform's watch of local input, runs it only while
// control is Active, and hands what it sees to the io thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "media/local_input.hpp"
#include "runtime/blocking.hpp"

namespace zelbra {

struct LocalInputHooks {
  std::function<void()> stop_held;       // on the io thread: end control
  std::function<void()> local_activity;  // on the io thread: pause the teacher's input
};

class LocalInputGuard {
 public:
  // `watch` may be null (this desktop cannot be watched): start and stop then do nothing.
  LocalInputGuard(boost::asio::any_io_executor io, BlockingPool& blocking,
                  std::unique_ptr<media::LocalInputWatch> watch, LocalInputHooks hooks);
  ~LocalInputGuard();
  LocalInputGuard(const LocalInputGuard&) = delete;
  LocalInputGuard& operator=(const LocalInputGuard&) = delete;

  // The watch starts and stops on the blocking pool (each is a display round trip).
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> stop();

 private:
  boost::asio::any_io_executor io_;
  BlockingPool& blocking_;
  std::shared_ptr<media::LocalInputWatch> watch_;
  std::shared_ptr<LocalInputHooks> hooks_;
};

}  // namespace zelbra
