#include "events/event_bus.hpp"

namespace zelbra {

std::uint64_t EventBus::add(std::type_index type, Erased listener) {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  listeners_.emplace(id, Entry{type, std::move(listener)});
  return id;
}

void EventBus::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void EventBus::add_observer(Observer observer) {
  std::lock_guard lock(mutex_);
  observers_.push_back(std::move(observer));
}

void EventBus::clear() {
  std::map<std::uint64_t, Entry> listeners;
  std::vector<Observer> observers;
  {
    // Destroyed outside the lock: a listener's captures may end in anything.
    std::lock_guard lock(mutex_);
    listeners.swap(listeners_);
    observers.swap(observers_);
  }
}

void EventBus::dispatch(std::type_index type, const void* event) {
  std::vector<Erased> matching;
  std::vector<Observer> observers;
  {
    // Called outside the lock, so a listener may emit or listen itself.
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : listeners_) {
      if (entry.type == type) matching.push_back(entry.listener);
    }
    observers = observers_;
  }
  for (const auto& observer : observers) observer(type, event);
  for (const auto& listener : matching) listener(event);
}

}  // namespace zelbra
