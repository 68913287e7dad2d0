// Application events between services: one C++ type per event, delivered in process
// to the listeners of that type, in registration order, on the emitting thread.
// Listeners start tasks of their own for anything that takes time. Nothing here knows
// event names or JSON: the page edge (app/page_events) observes every emission and
// alone decides what a page sees.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <typeindex>
#include <vector>

namespace zelbra {

class EventBus {
 public:
  // Sees every event, before the listeners, as its type and a pointer to it.
  using Observer = std::function<void(std::type_index type, const void* event)>;

  template <class Event>
  std::uint64_t listen(std::function<void(const Event&)> listener) {
    return add(typeid(Event), [listener = std::move(listener)](const void* event) {
      listener(*static_cast<const Event*>(event));
    });
  }
  void unlisten(std::uint64_t id);
  void add_observer(Observer observer);
  // Drops every listener and observer. Listeners hold the services they drive and the
  // services hold the bus, so the owner clears it when it shuts down.
  void clear();

  template <class Event>
  void emit(const Event& event) {
    dispatch(typeid(Event), &event);
  }

 private:
  using Erased = std::function<void(const void* event)>;
  std::uint64_t add(std::type_index type, Erased listener);
  void dispatch(std::type_index type, const void* event);

  struct Entry {
    std::type_index type;
    Erased listener;
  };
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> listeners_;  // by id, so listeners run in registration order
  std::vector<Observer> observers_;
};

}  // namespace zelbra
