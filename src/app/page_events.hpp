// The page edge of the event bus: the one table of events a page may see, with each
// event's name and the JSON its page receives, and which window listens for which.
// Inside the process events stay typed; JSON is written here alone.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "events/event_bus.hpp"
#include "platform/window_shell.hpp"

namespace zelbra {

struct PageEvent {
  std::string_view name;
  std::function<boost::json::value(const void* event)> to_json;
};

// The entry for an event type; null for a type that is not in the table.
const PageEvent* find_page_event(std::type_index type);

template <class Event>
std::string_view event_name() {
  const PageEvent* entry = find_page_event(typeid(Event));
  return entry ? entry->name : std::string_view("?");
}

template <class Event>
boost::json::value page_payload(const Event& event) {
  const PageEvent* entry = find_page_event(typeid(Event));
  return entry ? entry->to_json(&event) : boost::json::value(nullptr);
}

// The events each window's page listens for, by window label. A window receives
// these and nothing else: the consent and overlay pages never see a room token.
const std::map<std::string, std::vector<std::string_view>, std::less<>>& window_events();

// Delivers every event on the bus to the windows that listen for it, once their page
// has loaded.
void route_events_to_windows(EventBus& bus, platform::WindowShell& shell);

}  // namespace zelbra
