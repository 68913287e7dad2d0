/*
 * Runs the platform's watch on the blocking pool and passes what it reports to the io thread. The
 * watch and the hooks sit behind shared pointers, so pool work and posted calls hold their own
 * references and do not reach back into the guard.
 */
#include "app/local_input_guard.hpp"

#include <boost/asio/post.hpp>

#include "logging/log.hpp"

namespace zelbra {
namespace {
constexpr std::string_view kTarget = "zelbra_desktop_lib::input";
}  // namespace

LocalInputGuard::LocalInputGuard(boost::asio::any_io_executor io, BlockingPool& blocking,
                                 std::unique_ptr<media::LocalInputWatch> watch, LocalInputHooks hooks)
    : io_(std::move(io)),
      blocking_(blocking),
      watch_(std::move(watch)),
      hooks_(std::make_shared<LocalInputHooks>(std::move(hooks))) {}

// A destructor cannot await, so this stop runs on the destroying thread. It may follow an earlier
// `stop()` or a start that failed, so the watch has to accept both.
LocalInputGuard::~LocalInputGuard() {
  if (watch_) watch_->stop();
}

boost::asio::awaitable<void> LocalInputGuard::start() {
  if (!watch_) co_return;
  // The watch's thread only posts: the hooks run on the io thread.
  media::LocalInputCallbacks callbacks{
      .stop_chord_held = [io = io_, hooks = hooks_] { boost::asio::post(io, [hooks] { hooks->stop_held(); }); },
      .local_activity = [io = io_, hooks = hooks_] { boost::asio::post(io, [hooks] { hooks->local_activity(); }); },
  };
  // `mutable` lets the callbacks be moved out of the closure, which makes it good for a single
  // call.
  auto begin = [watch = watch_, callbacks = std::move(callbacks)]() mutable { return watch->start(std::move(callbacks)); };
  // A failed start is logged and not returned, so the caller carries on without the watch.
  auto started = co_await run_blocking(blocking_, std::move(begin));
  if (started) {
    log::info(kTarget, "strażnik ucznia włączony: Ctrl+Esc przytrzymane 2 s kończy sterowanie w każdym oknie");
  } else {
    log::warn(kTarget, "strażnik ucznia nie ruszył — Ctrl+Esc działa tylko na pasku",
              {log::field("error", started.error())});
  }
}

boost::asio::awaitable<void> LocalInputGuard::stop() {
  if (!watch_) co_return;
  auto end = [watch = watch_] { watch->stop(); };
  co_await run_blocking(blocking_, std::move(end));
}

}  // namespace zelbra
