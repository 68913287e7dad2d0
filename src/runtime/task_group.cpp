/*
 * Starts coroutines on one executor, each with its own cancellation signal, which stays filed
 * under a number until that coroutine ends. The completion handler removes the entry and logs
 * failures, while cancellation merely posts requests and waits for nothing. A cancelled task
 * therefore still counts as running until its handler has run.
 */
#include "runtime/task_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <map>
#include <mutex>

#include "logging/log.hpp"

namespace zelbra {

namespace asio = boost::asio;

// Held by shared_ptr from the group and from every completion handler, so a task that ends after
// the group's destruction still finds the map, mutex and log target.
struct TaskGroup::State {
  asio::any_io_executor executor;
  std::string target;
  mutable std::mutex mutex;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::shared_ptr<asio::cancellation_signal>> tasks;
};

TaskGroup::TaskGroup(asio::any_io_executor executor, std::string owner_target)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->target = std::move(owner_target);
}

TaskGroup::~TaskGroup() { cancel_all(); }

void TaskGroup::spawn(std::string name, asio::awaitable<void> task) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    // Filed before co_spawn, because the task may finish on another thread at once and its handler
    // must find the entry to erase.
    state_->tasks.emplace(id, signal);
  }
  auto on_done = [state = state_, id, name = std::move(name)](std::exception_ptr error) {
    {
      std::lock_guard lock(state->mutex);
      state->tasks.erase(id);
    }
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) return;  // cancelled by its owner
      log::error(state->target, "task failed", {log::field("task", name), log::field("error", e.what())});
    } catch (const std::exception& e) {
      log::error(state->target, "task failed", {log::field("task", name), log::field("error", e.what())});
    } catch (...) {
      log::error(state->target, "task failed", {log::field("task", name)});
    }
  };
  // The slot only refers to the signal; the map entry keeps the signal alive while the task runs.
  asio::co_spawn(state_->executor, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), std::move(on_done)));
}

void TaskGroup::cancel_all() {
  std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
  {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, signal] : state_->tasks) signals.push_back(signal);
  }
  // A cancellation signal must be emitted on the thread that runs the task.
  for (auto& signal : signals) {
    // The captured pointer keeps the signal alive if the task ends, and its entry goes, before
    // this runs.
    asio::post(state_->executor, [signal] { signal->emit(asio::cancellation_type::terminal); });
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

}  // namespace zelbra
