// The asynchronous runtime: one io_context on one thread runs every network, timer
// and orchestration coroutine. Coroutines interleave only at co_await, so service
// state touched only from this thread needs no locks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace zelbra {

class Runtime {
 public:
  Runtime();
  ~Runtime();  // stops the loop and joins the thread
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return ctx_.get_executor(); }
  boost::asio::io_context& context() { return ctx_; }
  bool on_runtime_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Stops accepting work and joins the thread; pending handlers are dropped.
  void stop();

 private:
  boost::asio::io_context ctx_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace zelbra
