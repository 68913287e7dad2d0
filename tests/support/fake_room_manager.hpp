// A room manager that records what it is asked to do, for tests of the code that
// drives it. It "joins" instantly and can be told to fail.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "media/room_manager.hpp"

namespace zelbra::testing {

// Test double that logs each room operation as a line of text, such as "leave_session s1", and
// keeps the joined session in current_. Every coroutine finishes without suspending, and the log
// entry is written before a configured failure is returned, so failed attempts show up in calls()
// too. A successful join sets current_, leaving clears it, and set_current lets a test start from
// a chosen state.
class FakeRoomManager final : public media::RoomManager {
 public:
  boost::asio::awaitable<Result<void>> join(std::string session_id, std::string url, std::string token) override {
    record("join " + session_id + " " + url + " " + token);
    if (join_failure) co_return fail(*join_failure);
    // Reached only on success: a refused join leaves the earlier session in place.
    current_ = session_id;
    co_return Result<void>{};
  }
  boost::asio::awaitable<void> leave() override {
    record("leave");
    current_.reset();
    co_return;
  }
  boost::asio::awaitable<void> leave_session(std::string session_id) override {
    record("leave_session " + session_id);
    // With "b" current, leaving "a" is logged but "b" stays current.
    if (current_ == session_id) current_.reset();
    co_return;
  }
  boost::asio::awaitable<Result<void>> start_screen_share() override {
    record("start_screen_share");
    if (share_failure) co_return fail(share_failure_kind, *share_failure);
    co_return Result<void>{};
  }
  boost::asio::awaitable<void> stop_screen_share() override {
    record("stop_screen_share");
    co_return;
  }
  boost::asio::awaitable<std::optional<std::string>> current_session_id() override { co_return current_; }

  std::vector<std::string> calls() const {
    // Copies under the lock, so the caller's vector is unaffected by later appends.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void set_current(std::optional<std::string> id) { current_ = std::move(id); }

  std::optional<std::string> join_failure;
  std::optional<std::string> share_failure;
  ErrorKind share_failure_kind = ErrorKind::Other;

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<std::string> current_;
};

}  // namespace zelbra::testing
