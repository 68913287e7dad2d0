// The only way from the runtime (or any other thread) to the UI thread. Windows,
// web views, the tray and the clipboard are touched there and nowhere else.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <type_traits>

namespace zelbra {

class UiDispatcher {
 public:
  virtual ~UiDispatcher() = default;
  // Queues fn to run on the UI thread, after whatever is already queued.
  virtual void post(std::function<void()> fn) = 0;
};

namespace detail {
template <class R>
struct UiCallSignature {
  using type = void(R);
};
template <>
struct UiCallSignature<void> {
  using type = void();
};
}  // namespace detail

// Runs fn on the UI thread and resumes the awaiting coroutine on its own executor
// with fn's result.
template <class F, class R = std::invoke_result_t<F>>
boost::asio::awaitable<R> call_on_ui(UiDispatcher& ui, F fn) {
  namespace asio = boost::asio;
  using Signature = typename detail::UiCallSignature<R>::type;
  auto initiation = [&ui, fn = std::move(fn)](auto handler) mutable {
    // std::function needs a copyable callable; the completion handler is move-only.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    ui.post([fn = std::move(fn), shared]() mutable {
      auto ex = asio::get_associated_executor(*shared);
      if constexpr (std::is_void_v<R>) {
        fn();
        asio::post(ex, [shared]() mutable { std::move (*shared)(); });
      } else {
        auto result = std::make_shared<R>(fn());
        asio::post(ex, [shared, result]() mutable { std::move (*shared)(std::move(*result)); });
      }
    });
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace zelbra
