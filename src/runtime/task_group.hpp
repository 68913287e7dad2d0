// Every background task has an owner. A TaskGroup starts coroutines, keeps a
// cancellation signal for each, and cancels whatever still runs when told to or when
// it is destroyed, so nothing outlives the service that started it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace zelbra {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor, std::string owner_target);
  ~TaskGroup();  // cancels every running task
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts the task on the group's executor. An exception escaping the task is
  // logged (ERROR, with the task's name), never rethrown.
  void spawn(std::string name, boost::asio::awaitable<void> task);
  // Requests cancellation of every running task; they finish at their next co_await.
  void cancel_all();
  // Tasks started and not yet finished.
  std::size_t running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zelbra
