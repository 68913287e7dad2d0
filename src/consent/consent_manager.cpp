#include "consent/consent_manager.hpp"

#include "consent/events.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <mutex>

#include "logging/log.hpp"

namespace zelbra::consent {

namespace asio = boost::asio;

// The state lock is held only for the short read-and-update steps, never across a
// back-end call, a window operation or an emit. Every named request, lambda and
// payload below is named before it is awaited: g++ 12 mishandles temporaries inside
// co_await expressions.

namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::consent";
constexpr std::string_view kMissingCredentials = "brak tokenu lub identyfikatora urzadzenia";
constexpr std::string_view kMissingCredentialsGrant =
    "brak tokenu lub identyfikatora urzadzenia — nie moge potwierdzic zgody w backendzie";
constexpr net::HttpLimits kConsentLimits{.timeout = kHttpTimeout};
constexpr std::string_view kOrphanRevokeFailed = "cofniecie osieroconej sesji kontrolnej nieudane";

}  // namespace

// Timers waiting right now, each with its request. A cancel marks and wakes only the
// named request's timer; a timer that registers afterwards never sees it.
struct ConsentManager::CancelBoard {
  struct Waiter {
    std::string request_id;
    std::shared_ptr<asio::steady_timer> timer;
    bool cancelled = false;
  };
  std::mutex mutex;
  std::list<std::shared_ptr<Waiter>> waiting;
};

ConsentManager::ConsentManager(asio::any_io_executor executor, std::shared_ptr<coordinator::BackendClient> backend,
                               std::shared_ptr<auth::DeviceIdState> device_id, ConsentHooks hooks,
                               ConsentTimings timings)
    : executor_(executor),
      backend_(std::move(backend)),
      device_id_(std::move(device_id)),
      hooks_(std::move(hooks)),
      timings_(timings),
      cancel_board_(std::make_shared<CancelBoard>()),
      timers_(executor, std::string(kTarget)),
      calls_(executor, std::string(kTarget)) {}

ConsentManager::~ConsentManager() {
  timers_.cancel_all();
  calls_.cancel_all();
}

std::uint64_t ConsentManager::now_ms() const {
  if (hooks_.now_ms) return hooks_.now_ms();
  return wall_clock_ms(std::chrono::system_clock::now());
}

template <class Event>
void ConsentManager::emit(const Event& event) {
  if (hooks_.events) hooks_.events->emit(event);
}

asio::awaitable<void> ConsentManager::close_consent_window() {
  if (hooks_.consent_window) co_await hooks_.consent_window->close();
}

asio::awaitable<void> ConsentManager::close_overlay() {
  if (hooks_.overlay_window) co_await hooks_.overlay_window->close();
}

asio::awaitable<ConsentState> ConsentManager::state() {
  auto guard = co_await state_lock_.lock();
  co_return state_;
}

// --- requests and timers -----------------------------------------------------------

asio::awaitable<ConsentOutcome> ConsentManager::on_control_request(ControlRequest event) {
  const std::uint64_t expires_at_ms = deadline_ms(now_ms(), event.timeout_sec);
  if (hooks_.lesson_name && event.lesson_name.empty()) {
    std::string session_id = event.session_id;
    if (auto name = co_await hooks_.lesson_name(std::move(session_id))) event.lesson_name = std::move(*name);
  }
  if (hooks_.desktop_note) {
    if (auto note = hooks_.desktop_note()) event.desktop_note = std::move(*note);
  }
  {
    auto guard = co_await state_lock_.lock();
    if (!std::holds_alternative<Idle>(state_)) {
      const std::string current = render(state_);
      guard.release();
      log::warn(kTarget, "control_request while not Idle — ignoring",
                {log::field("request_id", event.request_id), log::field("current", current)});
      co_return ConsentError{ConsentError::Kind::UnexpectedState, current};
    }
    state_ = Requested{event.request_id, event.controller_user_id, event.controller_name, event.session_id,
                       expires_at_ms};
    pending_lesson_name_ = event.lesson_name;
    pending_desktop_note_ = event.desktop_note;
  }

  // The state comes first, so a page that loads after the event still finds the
  // request through get_pending_consent.
  if (hooks_.consent_window) {
    auto shown = co_await hooks_.consent_window->show();
    if (!shown) log::error(kTarget, "show_consent_window failed", {log::field("error", shown.error())});
  }

  emit(RequestPending{event});

  const auto timeout = timings_.timeout_unit * static_cast<std::int64_t>(event.timeout_sec);
  timers_.spawn("consent timer", run_timer(weak_from_this(), cancel_board_, event.request_id, timeout));
  co_return std::nullopt;
}

void ConsentManager::cancel_timer(const std::string& request_id) {
  std::list<std::shared_ptr<CancelBoard::Waiter>> woken;
  {
    std::lock_guard lock(cancel_board_->mutex);
    auto& waiting = cancel_board_->waiting;
    for (auto it = waiting.begin(); it != waiting.end();) {
      auto next = std::next(it);
      if ((*it)->request_id == request_id) {
        (*it)->cancelled = true;
        woken.splice(woken.end(), waiting, it);
      }
      it = next;
    }
  }
  // Timers are touched only on the runtime's executor.
  for (auto& waiter : woken) {
    asio::post(executor_, [timer = waiter->timer] { timer->cancel(); });
  }
}

asio::awaitable<void> ConsentManager::run_timer(std::weak_ptr<ConsentManager> weak,
                                                std::shared_ptr<CancelBoard> board, std::string request_id,
                                                std::chrono::milliseconds timeout) {
  auto executor = co_await asio::this_coro::executor;
  // Starts waiting in a later turn of the loop, never inside the request that
  // started it: a cancel sent before then does not concern this timer.
  co_await asio::post(executor, asio::use_awaitable);
  auto waiter = std::make_shared<CancelBoard::Waiter>();
  waiter->request_id = request_id;
  waiter->timer = std::make_shared<asio::steady_timer>(executor, timeout);
  {
    std::lock_guard lock(board->mutex);
    board->waiting.push_back(waiter);
  }
  boost::system::error_code ec;
  co_await waiter->timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  bool cancelled = false;
  {
    std::lock_guard lock(board->mutex);
    board->waiting.remove(waiter);
    cancelled = waiter->cancelled;
  }
  if (cancelled) {
    log::debug(kTarget, "consent timer cancelled", {log::field("request_id", request_id)});
    co_return;
  }
  auto self = weak.lock();
  // Aborted without the cancel signal: the manager is going away.
  if (!self || ec) co_return;

  bool current = false;
  {
    auto guard = co_await self->state_lock_.lock();
    current = is_requested(self->state_, request_id);
  }
  if (!current) co_return;
  log::info(kTarget, "consent timeout — auto-deny", {log::field("request_id", request_id)});
  // on_deny always ends in a settled local state; it has no error to report.
  co_await self->on_deny(request_id, true);
}

asio::awaitable<std::optional<ControlRequest>> ConsentManager::pending_request() {
  auto guard = co_await state_lock_.lock();
  const auto* requested = std::get_if<Requested>(&state_);
  if (requested == nullptr) co_return std::nullopt;
  co_return ControlRequest{requested->request_id,  requested->controller_user_id,
                          requested->controller_name, requested->session_id,
                          seconds_left(requested->expires_at_ms, now_ms()), pending_lesson_name_,
                          pending_desktop_note_};
}

// --- answers -------------------------------------------------------------------------

asio::awaitable<ConsentOutcome> ConsentManager::on_grant(std::string request_id) {
  std::string session_id;
  std::string controller_user_id;
  std::string controller_name;
  {
    auto guard = co_await state_lock_.lock();
    if (!is_requested(state_, request_id)) {
      const std::string current = render(state_);
      guard.release();
      log::warn(kTarget,
                "on_grant: request_id nie pasuje do stanu Requested — grant zignorowany (możliwy zgubiony event "
                "consent:request)",
                {log::field("passed_request_id", request_id), log::field("state", current)});
      co_return ConsentError{ConsentError::Kind::NotFound,
                             fmt::format("request_id={} state={}", request_id, current)};
    }
    const auto& requested = std::get<Requested>(state_);
    // The student saw the countdown end: the timer's deny answers this request.
    if (now_ms() >= requested.expires_at_ms) {
      guard.release();
      log::warn(kTarget, "on_grant: termin prosby minal — grant odrzucony", {log::field("request_id", request_id)});
      co_return ConsentError{ConsentError::Kind::NotFound, fmt::format("request_id={} wygasl", request_id)};
    }
    session_id = requested.session_id;
    controller_user_id = requested.controller_user_id;
    controller_name = requested.controller_name;
  }
  // Only after the id matched: a stale grant must not stop the live request's timer.
  cancel_timer(request_id);

  // The state stays Requested while the back end answers; it is checked again after.
  auto granted = co_await post_grant(session_id, request_id);
  if (!granted) {
    log::error(kTarget, "on_grant: backend odrzucil grant — zwalniam stan zgody",
               {log::field("error", granted.error()), log::field("request_id", request_id),
                log::field("session_id", session_id)});
    co_await release_to_idle("grant_failed");
    co_return ConsentError{ConsentError::Kind::BackendPost, granted.error()};
  }
  const std::string control_session_id = std::move(granted).value();

  bool still_current = false;
  {
    auto guard = co_await state_lock_.lock();
    still_current = is_requested(state_, request_id);
    if (still_current) state_ = Active{control_session_id, request_id, controller_user_id, session_id};
  }
  const std::string stale = fmt::format("request_id={} przestal byc aktualny", request_id);
  if (!still_current) {
    // Denied, timed out or revoked while the grant was on its way: the control session
    // the back end just opened belongs to nobody, so it is closed again.
    log::warn(kTarget, "on_grant: prosba przestala byc aktualna w trakcie POST — cofam sesje kontrolna",
              {log::field("request_id", request_id)});
    close_control_session_later(session_id, control_session_id, kOrphanRevokeFailed);
    co_await release_to_idle("grant_stale");
    co_return ConsentError{ConsentError::Kind::NotFound, stale};
  }

  co_await close_consent_window();
  if (hooks_.start_locally) co_await hooks_.start_locally();
  if (hooks_.overlay_window) {
    auto shown = co_await hooks_.overlay_window->show(controller_name);
    if (!shown) log::warn(kTarget, "show overlay window failed", {log::field("error", shown.error())});
  }
  // The windows took turns of the loop. A revoke meanwhile has ended this consent and
  // closed its control session on the back end; announcing it now would start sharing
  // with nobody's consent. The check and the emit share one turn, so nothing slips in.
  bool announced = false;
  {
    auto guard = co_await state_lock_.lock();
    announced = is_active(state_, control_session_id);
  }
  if (announced) {
    emit(Granted{control_session_id, controller_name, session_id});
    co_return std::nullopt;
  }
  log::warn(kTarget, "on_grant: zgoda cofnieta przed ogloszeniem — consent:granted nie zostaje wyslany",
            {log::field("request_id", request_id), log::field("control_session_id", control_session_id)});
  // The revoke may have closed the overlay before it was shown, and stopped locally
  // before this grant started what it started.
  co_await stop_locally();
  co_await close_overlay();
  co_return ConsentError{ConsentError::Kind::NotFound, stale};
}

asio::awaitable<void> ConsentManager::end_control(std::string_view revoke_failed) {
  std::optional<Active> ended;
  {
    auto guard = co_await state_lock_.lock();
    if (auto* active = std::get_if<Active>(&state_)) ended = std::move(*active);
    state_ = Idle{};
  }
  co_await stop_locally();
  if (ended) close_control_session_later(ended->session_id, ended->control_session_id, revoke_failed);
}

asio::awaitable<void> ConsentManager::stop_locally() {
  if (hooks_.stop_locally) co_await hooks_.stop_locally();
}

void ConsentManager::close_control_session_later(std::string session_id, std::string control_session_id,
                                                 std::string_view failed_message) {
  calls_.spawn("revoke control session", close_control_session(std::move(session_id), std::move(control_session_id),
                                                               std::string(failed_message)));
}

asio::awaitable<void> ConsentManager::close_control_session(std::string session_id, std::string control_session_id,
                                                            std::string failed_message) {
  auto pause = timings_.revoke_retry;
  for (int attempt = 1;; ++attempt) {
    auto revoked = co_await post_revoke(session_id, control_session_id);
    if (revoked) co_return;
    if (attempt >= kRevokeAttempts) {
      log::error(kTarget, failed_message, {log::field("error", revoked.error()), log::field("attempts", attempt)});
      co_return;
    }
    log::warn(kTarget, "POST revoke nieudany — ponowie w tle",
              {log::field("error", revoked.error()), log::field("attempt", attempt)});
    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // the manager is going away
    pause *= 2;
  }
}

asio::awaitable<void> ConsentManager::settle_backend_calls(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (calls_.running() > 0 && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

asio::awaitable<void> ConsentManager::release_to_idle(std::string reason) {
  co_await end_control(kOrphanRevokeFailed);
  co_await close_consent_window();
  co_await close_overlay();
  emit(Revoked{reason});
  log::info(kTarget, "stan zgody zwolniony do Idle", {log::field("reason", reason)});
}

asio::awaitable<void> ConsentManager::on_deny(std::string request_id, bool timed_out) {
  std::string session_id;
  bool grant_won = false;
  {
    auto guard = co_await state_lock_.lock();
    if (is_requested(state_, request_id)) {
      // Settled at once: a grant of the same request still on its way to the back end
      // then finds the request gone and closes the control session it opened.
      session_id = std::get<Requested>(state_).session_id;
      state_ = Idle{};
    } else if (const auto* active = std::get_if<Active>(&state_);
               active && active->request_id == request_id && !timed_out) {
      // The student allowed and then refused while the grant was under way: the last
      // word is theirs.
      grant_won = true;
    } else {
      // Not the pending request (already answered, or never known): nothing to do, and
      // the live request's timer keeps running.
      co_return;
    }
  }
  if (grant_won) {
    log::warn(kTarget, "on_deny: odmowa po zgodzie tej samej prosby — konczę sterowanie",
              {log::field("request_id", request_id)});
    co_await revoke("controllee_denied");
    co_return;
  }
  cancel_timer(request_id);
  co_await close_consent_window();
  emit(Denied{request_id, timed_out});

  auto denied = co_await post_deny(session_id, request_id);
  if (!denied) {
    log::error(kTarget, "POST deny failed — continuing local state reset", {log::field("error", denied.error()), log::field("request_id", request_id)});
  }
}

asio::awaitable<void> ConsentManager::revoke(std::string reason) {
  // Control ends locally at once; the back end is told afterwards, whatever it answers.
  co_await end_control("POST revoke failed — continuing local state reset");
  // A pending request's window stays: it counts down on its own and its deny is a no-op.
  co_await close_overlay();
  emit(Revoked{reason});
  log::info(kTarget, "control session revoked", {log::field("reason", reason)});
}

void ConsentManager::emit_screen_sharing(bool sharing) { emit(ScreenSharing{sharing}); }

// --- back-end calls ---------------------------------------------------------------

asio::awaitable<std::optional<coordinator::BackendCall>> ConsentManager::prepare_call(std::string path) {
  auto call = co_await backend_->prepare("POST", path);
  if (!call) log::warn(kTarget, "consent: get_access_token failed", {log::field("error", call.error())});
  const auto device = device_id_ ? device_id_->text() : std::nullopt;
  if (!call || !device) co_return std::nullopt;
  call->for_device(*device);
  co_return std::move(call).value();
}

asio::awaitable<Result<std::string>> ConsentManager::post_grant(std::string session_id, std::string request_id) {
  auto prepared = co_await prepare_call(grant_path(session_id, request_id));
  if (!prepared) co_return fail(std::string(kMissingCredentialsGrant));
  const std::string& url = prepared->url;
  log::info(kTarget, "POST grant → backend", {log::field("url", url)});
  auto response = co_await backend_->send(*prepared, kConsentLimits);
  if (!response) {
    log::error(kTarget, "grant POST transport error", {log::field("error", response.error()), log::field("url", url)});
    co_return fail(response.error());
  }
  if (!response->is_success()) {
    const std::string status = render_status(response->status);
    const std::string body = prepared->quote(response->body);
    log::error(kTarget, "grant POST rejected by backend",
               {log::field("status", status), log::field("body", body), log::field("url", url)});
    co_return fail(fmt::format("status {}: {}", status, body));
  }
  auto parsed = parse_grant_response(response->body);
  if (!parsed) {
    log::error(kTarget, "grant response parse failed", {log::field("error", parsed.error())});
    co_return fail(parsed.error());
  }
  log::info(kTarget, "grant accepted by backend", {log::field("control_session_id", parsed->control_session_id)});
  co_return std::move(parsed->control_session_id);
}

asio::awaitable<Result<void>> ConsentManager::post_deny(std::string session_id, std::string request_id) {
  auto prepared = co_await prepare_call(deny_path(session_id, request_id));
  if (!prepared) co_return fail(std::string(kMissingCredentials));
  auto response = co_await backend_->send(*prepared, kConsentLimits);
  if (!response) co_return fail(response.error());
  if (!response->is_success()) {
    const std::string status = render_status(response->status);
    const std::string body = prepared->quote(response->body);
    log::error(kTarget, "deny POST rejected by backend",
               {log::field("status", status), log::field("body", body), log::field("url", prepared->url)});
    co_return fail(fmt::format("status {}: {}", status, body));
  }
  co_return Result<void>();
}

asio::awaitable<Result<void>> ConsentManager::post_revoke(std::string session_id, std::string control_session_id) {
  auto prepared = co_await prepare_call(revoke_path(session_id, control_session_id));
  if (!prepared) co_return fail(std::string(kMissingCredentials));
  auto response = co_await backend_->send(*prepared, kConsentLimits);
  if (!response) co_return fail(response.error());
  if (!response->is_success()) co_return fail(fmt::format("status {}", render_status(response->status)));
  co_return Result<void>();
}

}  // namespace zelbra::consent
