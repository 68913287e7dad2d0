/*
 * Turns typed events from the bus into named JSON messages for the app's windows. One static table
 * maps each C++ event type to a page name and a serialiser, and a second says which window label
 * listens for which names. A single bus observer ties them together: it looks the type up,
 * compares the name with each window's list, builds the JSON at the first match and hands it to
 * the shell. The two tables are joined only by the spelling of the names.
 */
#include "app/page_events.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <unordered_map>

#include "auth/events.hpp"
#include "consent/consent_state.hpp"
#include "consent/events.hpp"
#include "coordinator/events.hpp"
#include "logging/log.hpp"
#include "overlay/events.hpp"
#include "update/events.hpp"

namespace zelbra {
namespace {

namespace bj = boost::json;
constexpr std::string_view kTarget = "zelbra_desktop_lib::events";

// Erases the event's type so that serialisers for unrelated structs fit in one map. The wrapper
// casts the void pointer back to Event, which is valid because the same Event supplies the typeid
// key. Calling to_json with a pointer to another type is undefined behaviour.
template <class Event, class Serialise>
std::pair<const std::type_index, PageEvent> entry(std::string_view name, Serialise serialise) {
  return {typeid(Event), PageEvent{name, [serialise](const void* event) -> bj::value {
                                     return serialise(*static_cast<const Event*>(event));
                                   }}};
}

const std::unordered_map<std::type_index, PageEvent>& table() {
  static const std::unordered_map<std::type_index, PageEvent> events{
      entry<coordinator::Connected>("coordinator:connected", [](const auto&) { return bj::value(nullptr); }),
      entry<coordinator::Disconnected>("coordinator:disconnected",
                                       [](const auto& e) {
                                         // The cause is a variant. The visit passes whichever
                                         // alternative it holds to bj::value, so a new alternative
                                         // must be convertible to JSON or this stops compiling.
                                         return std::visit([](const auto& cause) { return bj::value(cause); },
                                                           e.cause);
                                       }),
      entry<coordinator::SessionActive>("coordinator:session_active",
                                        [](const auto& e) { return coordinator::to_json(e.session); }),
      entry<coordinator::SessionEnded>("coordinator:session_ended",
                                       [](const auto& e) { return coordinator::to_json(e); }),
      entry<coordinator::ControlRequest>("coordinator:control_request",
                                         [](const auto& e) { return coordinator::to_json(e); }),
      entry<coordinator::ControlRevoke>("coordinator:control_revoke",
                                        [](const auto& e) { return coordinator::to_json(e); }),
      entry<coordinator::JoinSessionRequested>("desktop:join_session_requested",
                                               [](const auto& e) { return coordinator::to_json(e.session); }),
      entry<coordinator::LeaveSessionRequested>("desktop:leave_session_requested",
                                                [](const auto& e) { return bj::value(e.session_id); }),
      entry<auth::ReauthRequired>("auth:reauth_required", [](const auto& e) { return bj::value(e.reason); }),
      entry<consent::RequestPending>("consent:request",
                                     [](const auto& e) { return consent::request_payload(e.request); }),
      entry<consent::Granted>("consent:granted",
                              [](const auto& e) {
                                return consent::granted_payload(e.control_session_id, e.controller_name,
                                                                e.session_id);
                              }),
      entry<consent::Denied>("consent:denied",
                             [](const auto& e) { return consent::denied_payload(e.request_id, e.timed_out); }),
      entry<consent::Revoked>("consent:revoked", [](const auto& e) { return consent::revoked_payload(e.reason); }),
      entry<consent::ScreenSharing>("screen:sharing", [](const auto& e) { return bj::value(e.sharing); }),
      entry<update::UpdateAvailable>("update:available", [](const auto& e) { return bj::value(e.version); }),
      entry<overlay::ShowOverlay>("overlay:show",
                                  [](const auto& e) { return bj::value(bj::object{{"controllerName", e.controller_name}}); }),
  };
  return events;
}

}  // namespace

// The returned pointer stays valid because the map is a function-local static that is not changed
// once built.
const PageEvent* find_page_event(std::type_index type) {
  const auto& events = table();
  auto it = events.find(type);
  return it == events.end() ? nullptr : &it->second;
}

// These strings must match names in table() exactly. A misspelt one compiles and raises no error,
// but the window then never gets that event.
const std::map<std::string, std::vector<std::string_view>, std::less<>>& window_events() {
  static const std::map<std::string, std::vector<std::string_view>, std::less<>> lists{
      {"main", {"auth:reauth_required", "update:available"}},
      {"consent", {"consent:request"}},
      {"overlay", {"overlay:show"}},
  };
  return lists;
}

// The observer keeps a reference to the shell, so the shell must outlive the observer's use by the
// bus.
void route_events_to_windows(EventBus& bus, platform::WindowShell& shell) {
  bus.add_observer([&shell](std::type_index type, const void* event) {
    const PageEvent* entry = find_page_event(type);
    if (!entry) return;
    log::trace(kTarget, "emit", {log::field("event", entry->name)});
    std::optional<bj::value> payload;  // written once, for the first window that listens
    for (const auto& [window, names] : window_events()) {
      // For consent::RequestPending the name is consent:request, so main and overlay are skipped
      // and only the consent window gets a delivery. A name in no list, such as
      // coordinator:connected, is traced above but never serialised.
      if (std::find(names.begin(), names.end(), entry->name) == names.end()) continue;
      if (!payload) payload = entry->to_json(event);
      shell.deliver_event_to(window, std::string(entry->name), *payload);
    }
  });
}

}  // namespace zelbra
