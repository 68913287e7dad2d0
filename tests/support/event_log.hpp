// Records every event on a bus as the pages would see it: its name and its JSON
// payload. Unit tests hand `bus` to the service under test; end-to-end tests attach
// the log to the application's own bus.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/page_events.hpp"
#include "events/event_bus.hpp"
#include "util/strict_json.hpp"

namespace zelbra::testing {

class EventLog {
 public:
  using Entry = std::pair<std::string, std::string>;  // name, payload JSON

  explicit EventLog(std::shared_ptr<EventBus> attach_to = std::make_shared<EventBus>()) : bus(std::move(attach_to)) {
    // The observer outlives nothing: a log lives as long as the bus it records.
    bus->add_observer([state = state_](std::type_index type, const void* event) {
      const PageEvent* entry = find_page_event(type);
      Entry recorded{entry ? std::string(entry->name) : std::string("?"),
                     entry ? json::serialize(entry->to_json(event)) : std::string()};
      std::function<void(std::string_view)> hook;
      {
        std::lock_guard lock(state->mutex);
        state->entries.push_back(recorded);
        hook = state->on_event;
      }
      state->changed.notify_all();
      if (hook) hook(recorded.first);
    });
  }

  std::vector<Entry> entries() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : entries()) out.push_back(name);
    return out;
  }
  void clear() {
    std::lock_guard lock(state_->mutex);
    state_->entries.clear();
  }
  // Called with each event's name as it is emitted, on the emitting thread.
  void on_event(std::function<void(std::string_view)> hook) {
    std::lock_guard lock(state_->mutex);
    state_->on_event = std::move(hook);
  }
  // The payload of the first event of that name, waiting for it up to the limit.
  std::optional<std::string> wait_for(const std::string& name, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    std::optional<std::string> found;
    state_->changed.wait_for(lock, limit, [&] {
      for (const auto& [event, payload] : state_->entries) {
        if (event == name) {
          found = payload;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::shared_ptr<EventBus> bus;

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;
    std::function<void(std::string_view)> on_event;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zelbra::testing
