/*
 * Emits one fixed series of events and checks how they become named JSON events for the pages. The
 * first test routes them to a recording shell and groups the deliveries by window; the second
 * observes the bus directly, looks up each event's entry by its type and compares name and payload
 * with a table. Both rely on emit_every_event, and the table is matched by position, so a new
 * event needs a call there and a row at the same place.
 */
#include "app/page_events.hpp"

#include <gtest/gtest.h>

#include <set>

#include "auth/events.hpp"
#include "consent/events.hpp"
#include "coordinator/events.hpp"
#include "overlay/events.hpp"
#include "support/recording_shell.hpp"
#include "update/events.hpp"
#include "util/strict_json.hpp"

namespace zelbra {
namespace {

// The token has a distinctive value so the routing test can search delivered payloads for it.
const coordinator::SessionRecord kSession{"s-1", "Ułamki", "room-1", "wss://lk.example", "room-token-secret", 1767225600,
                                          "student-ola"};
const coordinator::ControlRequest kRequest{"r-1", "u-9", "Pani Ania", "s-1", 30};

// Every event the application emits, once.
void emit_every_event(EventBus& bus) {
  bus.emit(coordinator::Connected{});
  // Disconnected is emitted twice because it carries either a number or a text; the payloads are
  // 4401 and a quoted string.
  bus.emit(coordinator::Disconnected{std::uint16_t{4401}});
  bus.emit(coordinator::Disconnected{std::string("WSS connect failed: refused")});
  bus.emit(coordinator::SessionActive{kSession});
  bus.emit(coordinator::SessionEnded{"s-1"});
  bus.emit(kRequest);
  bus.emit(coordinator::ControlRevoke{"s-1", "teacher_stopped"});
  bus.emit(coordinator::JoinSessionRequested{kSession});
  bus.emit(coordinator::LeaveSessionRequested{"s-1"});
  bus.emit(auth::ReauthRequired{"session_expired"});
  bus.emit(consent::RequestPending{kRequest});
  bus.emit(consent::Granted{"c-1", "Pani Ania", "s-1"});
  // The true flag comes out as the reason "timeout" in the payload.
  bus.emit(consent::Denied{"r-1", true});
  bus.emit(consent::Revoked{"controllee_clicked_stop"});
  bus.emit(consent::ScreenSharing{true});
  bus.emit(update::UpdateAvailable{"0.1.19"});
  bus.emit(overlay::ShowOverlay{"Pani Ania"});
}

TEST(PageEvents, EachWindowReceivesOnlyTheEventsItsPageListensFor) {
  EventBus bus;
  testing::RecordingShell shell;
  // Routing is set up before anything is emitted, so the shell can record the whole series.
  route_events_to_windows(bus, shell);
  emit_every_event(bus);

  std::map<std::string, std::vector<std::string>> by_window;
  // Name and payload are joined into one string, and each window keeps its delivery order.
  for (const auto& d : shell.delivered()) by_window[d.window].push_back(d.event + " " + d.payload);
  EXPECT_EQ(by_window["main"], (std::vector<std::string>{R"(auth:reauth_required "session_expired")",
                                                         R"(update:available "0.1.19")"}));
  EXPECT_EQ(by_window["consent"],
            (std::vector<std::string>{
                R"(consent:request {"requestId":"r-1","controllerUserId":"u-9","controllerName":"Pani Ania","sessionId":"s-1","timeoutSec":30})"}));
  EXPECT_EQ(by_window["overlay"], (std::vector<std::string>{R"(overlay:show {"controllerName":"Pani Ania"})"}));
  // The lookups above would have created a missing window's entry, so this count guards against
  // deliveries to a fourth window; the vector comparisons catch a missing one.
  EXPECT_EQ(by_window.size(), 3u);
  // The room token travels inside the process only.
  for (const auto& d : shell.delivered()) {
    EXPECT_EQ(d.payload.find("room-token-secret"), std::string::npos) << d.window << " " << d.event;
    EXPECT_NE(d.event, "desktop:join_session_requested");
  }
}

TEST(PageEvents, EveryEventHasItsNameAndPayload) {
  struct Case {
    std::string name;
    std::string payload;
  };
  // Payloads are compared as text, so key order and spacing matter. The same request starts with
  // sessionId as coordinator:control_request but with requestId as consent:request.
  const std::vector<Case> expected = {
      {"coordinator:connected", "null"},
      {"coordinator:disconnected", "4401"},
      {"coordinator:disconnected", R"("WSS connect failed: refused")"},
      {"coordinator:session_active",
       R"({"sessionId":"s-1","lessonName":"Ułamki","roomName":"room-1","livekitUrl":"wss://lk.example","livekitToken":"room-token-secret","livekitExp":1767225600,"participantIdentity":"student-ola"})"},
      {"coordinator:session_ended", R"({"sessionId":"s-1"})"},
      {"coordinator:control_request",
       R"({"sessionId":"s-1","controllerUserId":"u-9","controllerName":"Pani Ania","requestId":"r-1","timeoutSec":30})"},
      {"coordinator:control_revoke", R"({"sessionId":"s-1","reason":"teacher_stopped"})"},
      {"desktop:join_session_requested",
       R"({"sessionId":"s-1","lessonName":"Ułamki","roomName":"room-1","livekitUrl":"wss://lk.example","livekitToken":"room-token-secret","livekitExp":1767225600,"participantIdentity":"student-ola"})"},
      {"desktop:leave_session_requested", R"("s-1")"},
      {"auth:reauth_required", R"("session_expired")"},
      {"consent:request",
       R"({"requestId":"r-1","controllerUserId":"u-9","controllerName":"Pani Ania","sessionId":"s-1","timeoutSec":30})"},
      {"consent:granted", R"({"controlSessionId":"c-1","controllerName":"Pani Ania","sessionId":"s-1"})"},
      {"consent:denied", R"({"requestId":"r-1","reason":"timeout"})"},
      {"consent:revoked", R"({"reason":"controllee_clicked_stop"})"},
      {"screen:sharing", "true"},
      {"update:available", R"("0.1.19")"},
      {"overlay:show", R"({"controllerName":"Pani Ania"})"},
  };
  EventBus bus;
  std::vector<Case> seen;
  // An observer gets the event as an untyped pointer, so the entry found for its type must do the
  // conversion. It is serialized inside the callback, while the event is still alive.
  bus.add_observer([&](std::type_index type, const void* event) {
    const PageEvent* entry = find_page_event(type);
    // ASSERT_NE returns from this lambda only: a null entry is not dereferenced, emission goes on,
    // and the shorter list then fails the size check.
    ASSERT_NE(entry, nullptr) << type.name();
    seen.push_back({std::string(entry->name), json::serialize(entry->to_json(event))});
  });
  emit_every_event(bus);
  // This must stop the test, since the loop indexes seen by the length of expected and would read
  // past the end of a shorter list.
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i].name, expected[i].name) << i;
    EXPECT_EQ(seen[i].payload, expected[i].payload) << expected[i].name;
  }
  // Window lists name only events that exist.
  std::set<std::string> names;
  // The set folds the two coordinator:disconnected rows into one name.
  for (const auto& c : expected) names.insert(c.name);
  for (const auto& [window, events] : window_events()) {
    // A misspelled name in a window's list would match no event and leave that page waiting
    // silently, so it fails here.
    for (auto event : events) EXPECT_TRUE(names.contains(std::string(event))) << window << " " << event;
  }
}

}  // namespace
}  // namespace zelbra
