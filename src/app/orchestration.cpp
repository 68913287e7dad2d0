/*
 * Routes lesson and consent events to the room, the consent manager and the tray. The listeners do
 * not wait: they update the tray or re-emit directly, and spawn a coroutine task for work that
 * must be awaited. A granted consent leads to screen sharing, and a share that fails to start
 * revokes that consent. Revoked and denied consents share one clean-up. Tasks are spawned
 * separately, so code that depends on earlier state checks it again when it runs.
 */
#include "app/orchestration.hpp"

#include "app/page_events.hpp"
#include "consent/events.hpp"
#include "coordinator/events.hpp"
#include "logging/log.hpp"
#include "tray/tray_model.hpp"

namespace zelbra {
namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::orchestration";
using Deps = std::shared_ptr<OrchestrationDeps>;

boost::asio::awaitable<void> control_request(Deps deps, coordinator::ControlRequest request) {
  auto handled = co_await deps->on_control_request(std::move(request));
  if (!handled) log::error(kTarget, "on_control_request failed", {log::field("error", handled.error())});
}

boost::asio::awaitable<void> control_revoke(Deps deps, std::string reason) {
  (void)co_await deps->revoke_consent(std::move(reason));
}

// `session` is the coroutine's own copy, so its strings can be moved out. A failed join ends in
// the log; nothing here tries again.
boost::asio::awaitable<void> join(Deps deps, coordinator::SessionRecord session) {
  auto joined = co_await deps->room->join(std::move(session.session_id), std::move(session.livekit_url),
                                          std::move(session.livekit_token));
  if (!joined) log::error(kTarget, "RoomManager::join failed", {log::field("error", joined.error())});
}

boost::asio::awaitable<void> leave(Deps deps, std::string session_id) {
  co_await deps->room->leave_session(std::move(session_id));
}

// Brings the tray and the consent in line with how the share start went. Success turns the sharing
// look on. Failure turns it off and revokes the consent, so control does not go on without a
// picture.
boost::asio::awaitable<void> share_after_consent(Deps deps, std::string control_session_id) {
  // Right before sharing: a revoke since "consent:granted" has ended this consent, and
  // a newer consent is not the one this grant was for.
  if (!co_await deps->consent_active(control_session_id)) {
    log::info(kTarget, "zgoda juz nieaktualna — udostepnianie ekranu nie rusza",
              {log::field("control_session_id", control_session_id)});
    co_return;
  }
  auto started = co_await deps->room->start_screen_share();
  if (started) {
    deps->set_tray_sharing(true);
    co_return;
  }
  log::error(kTarget, "udostępnianie ekranu nie ruszyło mimo zgody ucznia", {log::field("error", started.error())});
  deps->set_tray_sharing(false);
  // Cancelled: the student said no in the desktop's own dialog (or control ended while
  // it was open, when there is nothing left to revoke).
  auto revoked = co_await deps->revoke_consent(started.kind() == ErrorKind::Cancelled ? "controllee_denied"
                                                                                       : "screen_share_failed");
  // The last step of the failure path: a revoke that fails too is logged and not repeated.
  if (!revoked) {
    log::warn(kTarget, "cofnięcie zgody po nieudanym starcie ekranu nieudane", {log::field("error", revoked.error())});
  }
}

boost::asio::awaitable<void> stop_sharing(Deps deps) { co_await deps->room->stop_screen_share(); }

// Consent and room are compared with the ended lesson separately, as they may belong to different
// ones. With consent for "B" and the room in "A", the end of "B" revokes the consent and leaves
// the room alone. When both match, the consent is revoked before the room is left.
boost::asio::awaitable<void> session_ended(Deps deps, std::string ended) {
  if (auto consent = co_await deps->consent_session_id(); consent && *consent == ended) {
    (void)co_await deps->revoke_consent("session_ended");
  }
  auto joined = co_await deps->room->current_session_id();
  // Empty when no room is joined; the log line in the other branch then shows "none".
  if (joined && *joined == ended) {
    co_await deps->room->leave_session(ended);
    log::info(kTarget, "session_ended: opuscilem pokoj lekcji", {log::field("session_id", ended)});
  } else {
    log::info(kTarget, "session_ended dotyczy innej lekcji — z pokoju nie wychodze",
              {log::field("ended", ended), log::field("joined", joined.value_or("none"))});
  }
}

// Listens and notes the event's name, so the order can be read back.
class Registration {
 public:
  // Keeps a reference to the bus, which must outlive this object. The object itself is needed just
  // during registration: the listeners live on in the bus.
  explicit Registration(EventBus& bus) : bus_(bus) {}
  template <class Event, class Listener>
  void on(Listener listener) {
    // The explicit `std::function` type fixes the event, which lets a generic lambda taking `const
    // auto&` serve as the listener.
    bus_.listen<Event>(std::function<void(const Event&)>(std::move(listener)));
    order_.push_back(event_name<Event>());
  }
  // Callable on an rvalue only, because it moves the list out and leaves the object spent.
  std::vector<std::string_view> order() && { return std::move(order_); }

 private:
  EventBus& bus_;
  std::vector<std::string_view> order_;
};

}  // namespace

// The listeners keep `tasks` by reference and `deps` by shared pointer, so the task group must
// live as long as the bus can still emit to them.
std::vector<std::string_view> register_listeners(EventBus& bus, TaskGroup& tasks, Deps deps) {
  // Each spawned task owns a copy of what it needs: the emitter's event is gone by then.
  Registration on(bus);
  on.on<coordinator::ControlRequest>([&tasks, deps](const auto& request) {
    tasks.spawn("control_request", control_request(deps, request));
  });
  on.on<coordinator::ControlRevoke>([&tasks, deps](const auto& revoke) {
    tasks.spawn("control_revoke", control_revoke(deps, revoke.reason));
  });
  // The listener lives in the bus it re-emits on, so it may hold the bus by reference.
  on.on<coordinator::SessionActive>([&bus](const auto& active) {
    // Re-emitting instead of joining here gives pushed and requested joins one path, the
    // `JoinSessionRequested` listener. That one is registered further down, which is fine because
    // this emit happens later, when an event arrives.
    bus.emit(coordinator::JoinSessionRequested{active.session});
    log::info(kTarget, "auto-join triggered by session_active push");
  });
  on.on<coordinator::JoinSessionRequested>([&tasks, deps](const auto& requested) {
    tasks.spawn("join", join(deps, requested.session));
  });
  on.on<coordinator::LeaveSessionRequested>([&tasks, deps](const auto& requested) {
    tasks.spawn("leave", leave(deps, requested.session_id));
  });
  on.on<consent::RequestPending>([deps](const auto& pending) {
    deps->set_tray_consent(tray::ConsentOffer{pending.request.request_id,
                                              tray::controller_display_name(pending.request.controller_name)});
  });
  on.on<consent::Granted>([&tasks, deps](const auto& granted) {
    // The offer leaves the tray at once, without waiting for the share to start or fail.
    deps->set_tray_consent(std::nullopt);
    tasks.spawn("share after consent", share_after_consent(deps, granted.control_session_id));
  });
  // One generic lambda serves both event types. A denied request may never have had a share, so
  // `stop_screen_share` must cope with nothing running. The tray is reset without waiting for the
  // stop task.
  auto consent_ended = [&tasks, deps](const auto&) {
    tasks.spawn("stop sharing", stop_sharing(deps));
    deps->set_tray_consent(std::nullopt);
    deps->set_tray_sharing(false);
  };
  on.on<consent::Revoked>(consent_ended);
  on.on<consent::Denied>(consent_ended);
  on.on<coordinator::SessionEnded>([&tasks, deps](const auto& ended) {
    tasks.spawn("session_ended", session_ended(deps, ended.session_id));
  });
  // Lets the tray follow sharing changes announced as events, besides the direct updates made when
  // a share starts, fails or loses its consent.
  on.on<consent::ScreenSharing>([deps](const auto& screen) { deps->set_tray_sharing(screen.sharing); });
  return std::move(on).order();
}

}  // namespace zelbra
