#include "events/event_bus.hpp"

#include <vector>

#include "logging/log.hpp"

namespace zelbra {
namespace {
constexpr std::string_view kTarget = "zelbra_desktop_lib::events";
}

std::uint64_t EventBus::listen(std::string event, Listener listener) {
  std::lock_guard lock(mutex_);
  const auto id = next_id_++;
  listeners_.emplace(id, Entry{std::move(event), std::move(listener)});
  return id;
}

void EventBus::unlisten(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  listeners_.erase(id);
}

void EventBus::set_window_sink(WindowSink sink) {
  std::lock_guard lock(mutex_);
  window_sink_ = std::move(sink);
}

Result<void> EventBus::emit(std::string_view event, const boost::json::value& payload) {
  std::vector<Listener> matching;
  WindowSink sink;
  {
    // Listeners are called outside the lock so they may emit or listen themselves.
    std::lock_guard lock(mutex_);
    for (const auto& [id, entry] : listeners_) {
      if (entry.event == event) matching.push_back(entry.listener);
    }
    sink = window_sink_;
  }
  log::trace(kTarget, "emit", {log::field("event", event)});
  const std::string name(event);
  if (sink) sink(name, payload);
  for (const auto& listener : matching) listener(payload);
  return {};
}

}  // namespace zelbra
