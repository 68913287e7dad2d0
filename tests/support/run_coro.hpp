// Drives a coroutine to completion on a test's own io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <type_traits>

namespace zelbra::testing {

namespace detail {
// co_spawn needs a default-constructible result (Result<T> is not), so the value
// travels through an optional instead.
template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
}  // namespace detail

template <class T>
T run_coro(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  if constexpr (std::is_void_v<T>) {
    auto future = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
    ctx.restart();
    ctx.run();
    future.get();
  } else {
    std::optional<T> result;
    auto future = boost::asio::co_spawn(ctx, detail::store_into(std::move(task), result), boost::asio::use_future);
    ctx.restart();
    ctx.run();
    future.get();  // rethrows what the coroutine threw
    return std::move(*result);
  }
}

// Like run_coro, for an io_context that also runs endless background work (a
// connection loop): runs it only until the coroutine has finished.
template <class T>
T run_until_complete(boost::asio::io_context& ctx, boost::asio::awaitable<T> task) {
  auto step = [&ctx](auto& future) {
    ctx.restart();
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ctx.run_one_for(std::chrono::milliseconds(5));
  };
  if constexpr (std::is_void_v<T>) {
    auto future = boost::asio::co_spawn(ctx, std::move(task), boost::asio::use_future);
    step(future);
    future.get();
  } else {
    std::optional<T> result;
    auto future = boost::asio::co_spawn(ctx, detail::store_into(std::move(task), result), boost::asio::use_future);
    step(future);
    future.get();
    return std::move(*result);
  }
}

// Runs the io_context in short slices until `done` holds; false when `limit` (a
// generous upper bound, not a timing the test relies on) passes first.
inline bool run_loop_until(boost::asio::io_context& ctx, const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zelbra::testing
