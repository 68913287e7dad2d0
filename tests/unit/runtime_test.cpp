/*
 * Exercises the coroutine building blocks on Boost.Asio: a mutex held across awaits, a group that
 * cancels its tasks, and a call that hops to the UI thread and back. The mutex and group tests
 * drive an io_context on the test's own thread, so coroutines interleave only where they suspend.
 * The last test uses real threads and hands its findings to the test thread through a promise.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <future>
#include <thread>

#include "logging/log.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"
#include "runtime/ui_dispatcher.hpp"

namespace zelbra {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Suspends the calling coroutine, not the thread. The timer lives in the coroutine frame, so it
// lasts as long as the wait; a cancelled wait leaves here as a system_error.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, HoldsAcrossAwaitsAndServesWaitersInOrder) {
  asio::io_context ctx;
  AsyncMutex mutex;
  std::vector<std::string> trace;
  // The coroutine reaches its captures through this lambda object, so the object must outlive
  // ctx.run(). The name is a parameter by value and is kept in each coroutine's own frame.
  auto worker = [&](std::string name) -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    trace.push_back(name + " in");
    co_await sleep_for(2ms);  // others run meanwhile but must not enter
    trace.push_back(name + " out");
  };
  for (auto name : {"a", "b", "c"}) asio::co_spawn(ctx, worker(name), asio::detached);
  ctx.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueIntact) {
  asio::io_context ctx;
  AsyncMutex mutex;
  std::vector<std::string> trace;
  asio::cancellation_signal cancel_b;
  // The holder keeps the lock until the test cancels this timer: no race with the clock.
  asio::steady_timer release(ctx, asio::steady_timer::time_point::max());
  auto holder = [&]() -> asio::awaitable<void> {
    auto guard = co_await mutex.lock();
    boost::system::error_code ignored;
    // Cancelling the timer ends the wait with an error. redirect_error stores it instead of
    // throwing, so the holder still reaches its trace line and then releases the lock.
    co_await release.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    trace.push_back("a done");
  };
  auto waiter = [&](std::string name) -> asio::awaitable<void> {
    try {
      // A cancelled wait throws out of lock(), so no guard exists and there is nothing to release.
      auto guard = co_await mutex.lock();
      trace.push_back(name + " got it");
    } catch (const boost::system::system_error&) {
      trace.push_back(name + " cancelled");
    }
  };
  asio::co_spawn(ctx, holder(), asio::detached);
  asio::co_spawn(ctx, waiter("b"), asio::bind_cancellation_slot(cancel_b.slot(), asio::detached));
  asio::co_spawn(ctx, waiter("c"), asio::detached);
  ctx.poll();  // a holds the lock, b and c wait
  // Coroutines started by co_spawn react to terminal cancellation by default. The slot is bound to
  // b alone, so c keeps waiting.
  cancel_b.emit(asio::cancellation_type::terminal);
  ctx.poll();
  EXPECT_EQ(trace, std::vector<std::string>{"b cancelled"});
  release.cancel();
  // The pending timer kept the context from stopping during poll(), so run() needs no restart
  // first.
  ctx.run();
  EXPECT_EQ(trace, (std::vector<std::string>{"b cancelled", "a done", "c got it"}));
  EXPECT_FALSE(mutex.is_locked());
}

TEST(AsyncMutex, TryLock) {
  AsyncMutex mutex;
  auto first = mutex.try_lock();
  EXPECT_TRUE(first.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  // Here release() gives the lock up at once, unlike std::unique_lock::release, which would leave
  // the mutex locked.
  first.release();
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(TaskGroup, CancelsWhatStillRunsAndLogsFailures) {
  asio::io_context ctx;
  log::Capture capture;
  bool finished = false;
  {
    TaskGroup group(ctx.get_executor(), "zelbra_desktop_lib::test");
    group.spawn("forever", [&]() -> asio::awaitable<void> {
      co_await sleep_for(std::chrono::hours(1));
      finished = true;
    }());
    group.spawn("broken", []() -> asio::awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("nie działa");
    }());
    // Sanitizer builds are slow: wait for the failing task by state, not by the clock.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (group.running() > 1 && std::chrono::steady_clock::now() < give_up) ctx.run_one_for(100ms);
    // One task failing does not cancel the others: "forever" is still running.
    EXPECT_EQ(group.running(), 1u);
    group.cancel_all();
    // A stopped context would return from run_for at once, so its state is cleared before the
    // cancellation is delivered.
    ctx.restart();
    ctx.run_for(1s);
    EXPECT_EQ(group.running(), 0u);
  }
  EXPECT_FALSE(finished);
  EXPECT_TRUE(capture.contains("task failed task=broken error=\"nie działa\""));
  EXPECT_FALSE(capture.contains("task=forever"));  // a cancellation is not a failure
}

// Runs posted functions on its own thread, as the GTK main loop would.
class ThreadUi final : public UiDispatcher {
 public:
  // Members are initialised in the order they are declared, so the context and its work guard
  // exist before the thread uses them. The guard keeps run() from returning while the queue is
  // empty.
  ThreadUi() : work_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  // Dropping the guard lets run() return once the queued functions are done. The join must come
  // before ctx_ is destroyed, because the thread is still inside it.
  ~ThreadUi() override {
    work_.reset();
    thread_.join();
  }
  // asio::post queues the function and never runs it inside this call, even when called on the UI
  // thread.
  void post(std::function<void()> fn) override { asio::post(ctx_, std::move(fn)); }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

TEST(UiDispatcher, CallRunsOnTheUiThreadAndResumesOnTheRuntime) {
  // The UI thread posts back to the runtime, so it must be gone before the runtime is.
  Runtime runtime;
  ThreadUi ui;
  std::promise<std::tuple<std::thread::id, std::thread::id, int>> done;
  // The lambda itself is passed, not a started coroutine, so co_spawn keeps it and its captures
  // alive across the suspensions.
  asio::co_spawn(runtime.executor(), [&]() -> asio::awaitable<void> {
    std::thread::id ui_thread;
    int value = co_await call_on_ui(ui, [&] {
      ui_thread = std::this_thread::get_id();
      return 42;
    });
    co_await call_on_ui(ui, [] {});  // void results too
    done.set_value({ui_thread, std::this_thread::get_id(), value});
  }, asio::detached);
  auto future = done.get_future();
  // The wait is bounded, so a lost resume fails the test instead of hanging it.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto [ui_thread, resumed_on, value] = future.get();
  EXPECT_EQ(ui_thread, ui.id());
  EXPECT_NE(resumed_on, ui.id());
  EXPECT_EQ(value, 42);
}

}  // namespace
}  // namespace zelbra
