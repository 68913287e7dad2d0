// Blocking calls (the Secret Service over D-Bus, file writes) never run on the
// runtime thread: they go to a small pool and the coroutine resumes on its own
// executor with the result.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <type_traits>

#include "runtime/ui_dispatcher.hpp"

namespace zelbra {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 2) : pool_(threads) {}
  ~BlockingPool() { pool_.join(); }
  boost::asio::thread_pool::executor_type executor() { return pool_.get_executor(); }

 private:
  boost::asio::thread_pool pool_;
};

// Runs fn on the pool and resumes the awaiting coroutine on its own executor.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> run_blocking(BlockingPool& pool, F fn) {
  namespace asio = boost::asio;
  using Signature = typename detail::UiCallSignature<R>::type;
  auto initiation = [&pool, fn = std::move(fn)](auto handler) mutable {
    asio::post(pool.executor(), [fn = std::move(fn), handler = std::move(handler)]() mutable {
      auto ex = asio::get_associated_executor(handler);
      if constexpr (std::is_void_v<R>) {
        fn();
        asio::post(ex, [handler = std::move(handler)]() mutable { std::move(handler)(); });
      } else {
        auto result = std::make_shared<R>(fn());
        asio::post(ex, [handler = std::move(handler), result]() mutable { std::move(handler)(std::move(*result)); });
      }
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(std::move(initiation),
                                                                                 asio::use_awaitable);
}

}  // namespace zelbra
