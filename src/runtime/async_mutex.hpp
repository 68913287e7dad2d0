// A mutex for coroutines: waiting suspends the coroutine instead of blocking the
// runtime thread, so a lock can be held across co_await (one token refresh at a time,
// one room join at a time). Waiters are served first come, first served.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <memory>
#include <mutex>

namespace zelbra {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->unlock();
    }
    bool owns_lock() const { return owner_ != nullptr; }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Throws boost::system::system_error(operation_aborted) when the waiting coroutine
  // is cancelled before it got the lock.
  boost::asio::awaitable<Guard> lock();
  // The lock when it is free, else an empty guard.
  Guard try_lock();
  bool is_locked() const;

 private:
  struct Waiter;
  void unlock();

  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace zelbra
