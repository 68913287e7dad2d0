// Whether the remote controller (the teacher) may drive this computer. The manager
// takes the back end's control request, asks the student through the consent window
// (or the tray), reports the answer to the back end, keeps the resulting state and
// ends control when either side stops it. It is the single owner of that state.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/device_id.hpp"
#include "consent/consent_state.hpp"
#include "consent/consent_window.hpp"
#include "coordinator/backend_client.hpp"
#include "events/event_bus.hpp"
#include "overlay/overlay_window.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/task_group.hpp"

namespace zelbra::consent {

// Every consent call is over within this (the other back-end calls have longer).
inline constexpr std::chrono::seconds kHttpTimeout{10};

// How the manager reaches the application. A missing hook skips its step (events
// or windows); the state changes still happen.
struct ConsentHooks {
  std::shared_ptr<EventBus> events;
  std::shared_ptr<ConsentWindow> consent_window;
  std::shared_ptr<overlay::OverlayWindow> overlay_window;
  // Wall clock in milliseconds since the Unix epoch; unset: the system clock.
  std::function<std::uint64_t()> now_ms;
  // Stops everything control does on this computer (held input released, running
  // input cancelled, the screen unpublished, the streams stopped, the tray idle).
  // Awaited first whenever control ends, before any window, event or back-end call.
  std::function<boost::asio::awaitable<void>()> stop_locally;
  // Control became Active: what keeps the student in charge meanwhile starts (the
  // stop key, the watch on local input, the guard of the app's own windows).
  std::function<boost::asio::awaitable<void>()> start_locally;
  // The name of the lesson with this session id, when known: the consent window names
  // it, so a grant is given for one lesson knowingly.
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::string session_id)> lesson_name;
  // What the consent window says about this desktop, when there is something to say.
  std::function<std::optional<std::string>()> desktop_note;
};

struct ConsentTimings {
  // One second of a request's timeout; tests shrink it to run timers in milliseconds.
  std::chrono::milliseconds timeout_unit{1000};
  // A failed back-end revoke is tried again after this, doubling, up to kRevokeAttempts.
  std::chrono::milliseconds revoke_retry{1000};
};

// How often the back end is asked to revoke a control session before giving up.
inline constexpr int kRevokeAttempts = 5;

// Every operation either succeeds (nothing) or fails with this.
using ConsentOutcome = std::optional<ConsentError>;

class ConsentManager : public std::enable_shared_from_this<ConsentManager> {
 public:
  // The consent calls go through `backend`, which reads the base URL at every call.
  ConsentManager(boost::asio::any_io_executor executor, std::shared_ptr<coordinator::BackendClient> backend,
                 std::shared_ptr<auth::DeviceIdState> device_id, ConsentHooks hooks, ConsentTimings timings = {});
  ~ConsentManager();
  ConsentManager(const ConsentManager&) = delete;
  ConsentManager& operator=(const ConsentManager&) = delete;

  // A new control request: Idle → Requested, window shown, "consent:request", timer.
  boost::asio::awaitable<ConsentOutcome> on_control_request(ControlRequest event);
  // The student allowed: grant on the back end, then Active (or back to Idle).
  boost::asio::awaitable<ConsentOutcome> on_grant(std::string request_id);
  // The student refused or the request timed out. Always succeeds. The student's deny
  // of a request whose grant won the race ends the control it started.
  boost::asio::awaitable<void> on_deny(std::string request_id, bool timed_out);
  // Ends control for any reason. Locally everything stops first (state Idle, input,
  // screen, bar); the back end is told afterwards in the background, with retries,
  // and nothing it answers brings control back. Always succeeds.
  boost::asio::awaitable<void> revoke(std::string reason);
  // Waits (boundedly) for the background revokes still under way: sign-out needs them
  // to finish while the token is still there.
  boost::asio::awaitable<void> settle_backend_calls(std::chrono::milliseconds limit = std::chrono::seconds(12));
  // The pending request with the whole seconds left, none unless Requested.
  boost::asio::awaitable<std::optional<ControlRequest>> pending_request();
  // "screen:sharing" on behalf of the room manager.
  void emit_screen_sharing(bool sharing);

  // A copy of the state, read under its lock (the room manager checks Active and the
  // controller's identity with it).
  boost::asio::awaitable<ConsentState> state();

  // Consent timers running (waiting or finishing); for tests.
  std::size_t running_timers() const { return timers_.running(); }

 private:
  struct CancelBoard;

  boost::asio::awaitable<void> release_to_idle(std::string reason);
  // Sets Idle and stops control locally. Whoever takes an Active consent out of the
  // state closes its control session on the back end (in the background), so none is
  // left open and none is closed twice.
  boost::asio::awaitable<void> end_control(std::string_view revoke_failed);
  boost::asio::awaitable<void> stop_locally();
  // The back-end revoke, retried; the last failure is logged with the caller's message.
  boost::asio::awaitable<void> close_control_session(std::string session_id, std::string control_session_id,
                                                     std::string failed_message);
  void close_control_session_later(std::string session_id, std::string control_session_id,
                                   std::string_view failed_message);
  // Wakes this request's timer if it is waiting now; one that starts waiting later is
  // not affected, and other requests' timers never are.
  void cancel_timer(const std::string& request_id);
  static boost::asio::awaitable<void> run_timer(std::weak_ptr<ConsentManager> self,
                                                std::shared_ptr<CancelBoard> board, std::string request_id,
                                                std::chrono::milliseconds timeout);

  // None when the token or the device id is missing: no request may be sent then.
  boost::asio::awaitable<std::optional<coordinator::BackendCall>> prepare_call(std::string path);
  boost::asio::awaitable<Result<std::string>> post_grant(std::string session_id, std::string request_id);
  boost::asio::awaitable<Result<void>> post_deny(std::string session_id, std::string request_id);
  boost::asio::awaitable<Result<void>> post_revoke(std::string session_id, std::string control_session_id);

  template <class Event>
  void emit(const Event& event);
  boost::asio::awaitable<void> close_consent_window();
  boost::asio::awaitable<void> close_overlay();
  std::uint64_t now_ms() const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<coordinator::BackendClient> backend_;
  std::shared_ptr<auth::DeviceIdState> device_id_;
  ConsentHooks hooks_;
  ConsentTimings timings_;

  AsyncMutex state_lock_;
  ConsentState state_ = Idle{};
  std::string pending_lesson_name_;  // of the Requested state's lesson
  std::string pending_desktop_note_;
  std::shared_ptr<CancelBoard> cancel_board_;
  TaskGroup timers_;
  TaskGroup calls_;  // background revokes
};

}  // namespace zelbra::consent
