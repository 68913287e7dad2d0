/*
 * Keeps one media room connection per lesson and runs the screen share and the teacher's remote
 * input over it. A join connects, starts the event loop and resumes sharing when the active
 * consent belongs to that session; a leave stops the share before it drops the room. Incoming data
 * passes the consent, share and sender checks, is decoded, and ends as a job on the injector's
 * thread. Joins are serialised by join_lock_, changes to the share by share_lock_, and capturer
 * starts and stops by the capture mutex, taken in that order.
 */
#include "media/media_room_manager.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "net/room_url.hpp"
#include "util/text.hpp"

namespace zelbra::media {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::livekit";
// Equals the highest pump rate among the presets (Sharp, 24), so a change of quality does not need
// another capture rate.
constexpr std::uint32_t kCaptureFps = 24;
constexpr int kShareAttempts = 3;

// The timer's error comes back as a value and is dropped, so a wait cut short ends quietly instead
// of throwing from the timer.
asio::awaitable<void> sleep_for(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The token's first characters help tell two joins apart in a log. Only a JWT's header
// segment is shown (it names the algorithm and nothing secret); anything else stays out.
std::string token_prefix(std::string_view token) {
  // A first dot at index 8 or later means the eight characters shown all lie inside the first
  // segment; with an earlier dot they would run into the next one.
  auto header_end = token.find('.');
  if (header_end == std::string_view::npos || header_end < 8) return "(ukryty)";
  return std::string(token.substr(0, 8));
}

}  // namespace

// An unknown level becomes Balanced, so the controller's string needs no check before this call.
QualityPreset preset_for_level(std::string_view level) {
  if (level == "smooth") return QualityPreset::Smooth;
  if (level == "sharp") return QualityPreset::Sharp;
  return QualityPreset::Balanced;
}

std::string_view preset_name(QualityPreset preset) {
  switch (preset) {
    case QualityPreset::Smooth: return "Smooth";
    case QualityPreset::Sharp: return "Sharp";
    case QualityPreset::Balanced: break;
  }
  return "Balanced";
}

// The frame rate appears twice in each row: once for the frame pump, once as the limit given to
// the published track. A change to one should be matched in the other.
PresetLimits limits_of(QualityPreset preset) {
  switch (preset) {
    case QualityPreset::Smooth: return {15, 2'500'000, 15.0};
    case QualityPreset::Sharp: return {24, 6'000'000, 24.0};
    case QualityPreset::Balanced: break;
  }
  return {20, 4'000'000, 20.0};
}

// The manager has to be owned by a shared_ptr, because its tasks call shared_from_this to keep it
// alive while they run.
std::shared_ptr<MediaRoomManager> MediaRoomManager::create(asio::any_io_executor executor, RoomManagerDeps deps,
                                                           RoomManagerTimings timings) {
  return std::shared_ptr<MediaRoomManager>(new MediaRoomManager(std::move(executor), std::move(deps), timings));
}

// The task groups are separate so that each can be cancelled alone: ending control stops the pump,
// the streams and the pause timer, while loops_, which holds the room's event loop, keeps running
// until shutdown.
MediaRoomManager::MediaRoomManager(asio::any_io_executor executor, RoomManagerDeps deps, RoomManagerTimings timings)
    : executor_(executor),
      deps_(std::move(deps)),
      timings_(timings),
      pump_(executor, std::string(kTarget)),
      cursor_(executor, std::string(kTarget)),
      clipboard_(executor, std::string(kTarget)),
      local_pause_(executor, std::string(kTarget)),
      quality_change_(executor, std::string(kTarget)),
      loops_(executor, std::string(kTarget)) {
  // A missing capturer does not fail construction. The reason is kept and returned by
  // start_capture, so a room can still be joined without a screen to share.
  if (deps_.capturer) {
    capture_.capturer = std::move(*deps_.capturer);
    screen_size_.store(capture_.capturer->dims());
  } else {
    capturer_failure_ = deps_.capturer.error();
  }
}

MediaRoomManager::~MediaRoomManager() = default;

// Joins run one at a time under join_lock_. Asking again for the session already joined succeeds
// without doing anything, as long as its room is not disconnected; a dead room for the same
// session is closed and joined afresh.
asio::awaitable<Result<void>> MediaRoomManager::join(std::string session_id, std::string url, std::string token) {
  auto joining = co_await join_lock_.lock();
  bool alive = room_ && room_->state() != ConnectionState::Disconnected;
  if (session_id_ == session_id && alive) {
    log::debug(kTarget, "join: już połączony — noop", {log::field("session_id", session_id)});
    co_return Result<void>{};
  }
  if (room_) {
    log::info(kTarget, "join: zmiana pokoju — zamykam poprzedni", {log::field("session_id", session_id)});
    // The old room is closed before the new one is tried, so a failure further down leaves the
    // manager in no room rather than in the previous one.
    co_await leave();
  }
  // Before anything else sees the token: a plain ws:// room would carry it in clear.
  if (auto allowed = net::check_room_url(url); !allowed)
    co_return fail(allowed.kind(), fmt::format("Room::connect: {}", allowed.error()));
  log::info(kTarget, "joining LiveKit room (no publish yet)",
            {log::field("session_id", session_id), log::field("token_prefix", token_prefix(token))});

  // create_room may be an empty function; that is reported as Unavailable instead of being called.
  auto created = deps_.create_room ? deps_.create_room() : fail(ErrorKind::Unavailable, "no media room here");
  if (!created) co_return fail(created.kind(), fmt::format("Room::connect: {}", created.error()));
  std::shared_ptr<Room> room = std::move(*created);
  auto info = co_await room->connect(std::move(url), std::move(token));
  if (!info) co_return fail(info.kind(), fmt::format("Room::connect: {}", info.error()));
  log::info(kTarget, "LiveKit room connected", {log::field("sid", info->sid), log::field("name", info->name)});

  // Set only after a successful connect, so a failed attempt leaves no half-open room behind in
  // the manager.
  room_ = room;
  session_id_ = session_id;
  // Each connection gets its own number, which its event loop keeps. If room 1 is replaced by room
  // 2, a late Disconnected from room 1 carries 1 against the current 2 and does not tear down the
  // new room.
  auto generation = ++generation_;
  loops_.spawn("room event loop", run_event_loop(shared_from_this(), room, generation, session_id));

  // The display may have changed since construction, and the status sent next reports this size to
  // the teacher.
  if (capture_.capturer) screen_size_.store(capture_.capturer->dims());
  if (auto sent = co_await send_control_status(); !sent)
    log::debug(kTarget, "control_status not sent", {log::field("error", sent.error())});

  // This brings the share back after a reconnect. Consent for another lesson is ignored, and a
  // share that fails to start is logged without failing the join.
  auto consent = co_await deps_.consent->active();
  if (consent && consent->session_id == session_id) {
    log::info(kTarget, "join: zgoda nalezy do tej lekcji — wznawiam udostepnianie ekranu");
    if (auto shared = co_await start_screen_share(); !shared)
      log::error(kTarget, "join: wznowienie ekranu nieudane", {log::field("error", shared.error())});
  }
  co_return Result<void>{};
}

// Leaves loops_ alone, because the event loop running there calls this itself on a disconnect.
// With no room joined it still stops the streams and the share, so a repeated call does no harm to
// the state.
asio::awaitable<void> MediaRoomManager::leave() {
  // Without a suspension before the room is cleared: a join waiting on this leave must
  // find the old connection gone, not half-torn-down.
  release_input_soon();
  // A starting share holds share_lock_ while the capturer starts, and stop_screen_share below
  // needs that lock. Without the interrupt, leaving could wait for as long as the desktop's dialog
  // stays open.
  if (capture_.capturer) capture_.capturer->interrupt_start();
  cursor_.cancel_all();
  // Must come before the session and the room are cleared: unpublishing and the last
  // control_status go through room_.
  co_await stop_screen_share();
  clipboard_.cancel_all();
  session_id_.reset();
  // The member is emptied before close is awaited, so code that runs meanwhile finds no room, and
  // a second leave does not close the same one twice.
  if (auto room = std::exchange(room_, nullptr)) {
    log::info(kTarget, "leaving LiveKit room");
    co_await room->close();
  }
}

// The end of a lesson can be reported after another has been joined; comparing the ids keeps the
// newer room open.
asio::awaitable<void> MediaRoomManager::leave_session(std::string session_id) {
  if (!session_id_ || *session_id_ != session_id) {
    log::info(kTarget, "leave_session: zakończona sesja to nie ta, w której jesteśmy — zostaję",
              {log::field("ended", session_id), log::field("joined", session_id_.value_or(""))});
    co_return;
  }
  co_await leave();
}

asio::awaitable<std::optional<std::string>> MediaRoomManager::current_session_id() { co_return session_id_; }

asio::awaitable<void> MediaRoomManager::shutdown() {
  quality_change_.cancel_all();
  cursor_.cancel_all();
  clipboard_.cancel_all();
  co_await leave();
  // Cancelled last, so that a join's event loop is still there while leave closes the room.
  loops_.cancel_all();
  // A task ends at its next await; one still waiting for a frame conversion or a read
  // on another thread ends when that returns. Wait for them (boundedly), so none
  // resumes after the loop it runs on is gone.
  auto busy = [this] {
    return pump_.running() + cursor_.running() + clipboard_.running() + quality_change_.running() + loops_.running() > 0;
  };
  // At most 300 rounds of 10 ms, about three seconds; after that shutdown logs a warning and
  // returns with tasks still running.
  for (int waited = 0; busy() && waited < 300; ++waited) co_await sleep_for(std::chrono::milliseconds(10));
  if (busy()) log::warn(kTarget, "room manager tasks still running at shut-down");
}

// Returns once the release has run on the injector's thread, so a caller can rely on nothing being
// held before its next step. Without an injector there is nothing to release.
asio::awaitable<void> MediaRoomManager::release_input() {
  InputInjector* injector = deps_.injector.get();
  if (!injector) co_return;
  // At once, from here: a paste being typed stops at its next chunk, and whatever
  // is queued behind it is dropped when its turn comes.
  injector->interrupt();
  auto release = [injector] { injector->release_all(); };
  co_await run_blocking(injector_thread_, std::move(release));
}

// Queues the release without waiting for it, which is what leave needs; release_input is the
// variant that waits.
void MediaRoomManager::release_input_soon() {
  InputInjector* injector = deps_.injector.get();
  if (!injector) return;
  injector->interrupt();
  // The injector's thread runs jobs in order: the release comes before any later input.
  asio::post(injector_thread_.executor(), [injector] { injector->release_all(); });
}

// Ends the teacher's control but stays in the room: room_ and session_id_ are kept, so a later
// consent can start sharing again without a new join.
asio::awaitable<void> MediaRoomManager::end_control() {
  // A share still waiting for the desktop's own dialog ends now, not when it is answered.
  if (capture_.capturer) capture_.capturer->interrupt_start();
  // Input is released before the share is taken down, since that part waits on the lock and the
  // room.
  co_await release_input();
  quality_change_.cancel_all();
  cursor_.cancel_all();
  clipboard_.cancel_all();
  local_pause_.cancel_all();
  co_await stop_screen_share();
}

asio::awaitable<void> MediaRoomManager::note_local_input() {
  // A false answer ends the call here, with no release, no notice and no new timer. Input that
  // prolongs a running pause is picked up by the loop below, which asks for the resume time again.
  if (!local_first_.note_local_input(GuardClock::now())) co_return;
  log::info(kTarget, "uczen uzywa wlasnej myszy lub klawiatury — sterowanie nauczyciela wstrzymane");
  // Released before the teacher is told, so a Shift or button the teacher held does not mix with
  // what the student is doing while the notice travels.
  co_await release_input();
  std::string code = "student_input";
  std::string words =
      "Uczeń używa swojej myszy lub klawiatury — Twoje sterowanie jest wstrzymane do 2 s po jego ostatnim ruchu.";
  co_await notify_controller(std::move(code), std::move(words));
  // Leaves one waiting task at a time, so the teacher does not get the end notice twice.
  local_pause_.cancel_all();
  // The lambda captures nothing and takes the manager as a parameter: a coroutine's parameters
  // live in its own frame, while captures would be gone with the lambda object. The other spawned
  // tasks follow the same pattern.
  local_pause_.spawn("local input pause", [](std::shared_ptr<MediaRoomManager> self) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // The resume time is read again after each wake. If it stood at 2.0 s and further input moved
    // it to 3.5 s, the timer fires at 2.0, finds the new time and sleeps until 3.5.
    while (auto until = self->local_first_.resume_at(GuardClock::now())) {
      timer.expires_at(*until);
      auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      // Cancelled by a newer pause or by the end of control, so no end notice is due from this
      // task.
      if (ec) co_return;
    }
    if (self->local_first_.pause_ended(GuardClock::now())) {
      log::info(kTarget, "sterowanie nauczyciela wznowione po przerwie ucznia");
      std::string code = "student_input_end";
      std::string words = "Możesz znowu sterować.";
      co_await self->notify_controller(std::move(code), std::move(words));
    }
  }(shared_from_this()));
}

// The common test for whether the teacher controls this computer now: consent must be active and
// belong to the joined session. No consent, no session or a different session all give nullopt.
asio::awaitable<std::optional<ActiveControl>> MediaRoomManager::control_here() {
  auto consent = co_await deps_.consent->active();
  if (!consent || !session_id_ || consent->session_id != *session_id_) co_return std::nullopt;
  co_return consent;
}

void MediaRoomManager::log_ignored(std::string_view message, const std::string& sender, std::vector<log::Field> fields) {
  // Message and sender together form the key, so a flood of one kind from one sender does not
  // silence the entries about another.
  auto key = fmt::format("{}\n{}", message, sender);
  // Nullopt means this entry is held back. A number means it is written, and a number above zero
  // is added as the count skipped since the last entry.
  auto admitted = ignored_log_.admit(key, GuardClock::now());
  if (!admitted) return;
  // The sender is a room identity the server vouches for; cut all the same.
  fields.push_back(log::field("from", text::cut(sender, 64)));
  if (*admitted > 0) fields.push_back(log::field("pominiete_od_ostatniego_wpisu", *admitted));
  log::warn(kTarget, message, std::move(fields));
}

asio::awaitable<Result<void>> MediaRoomManager::start_screen_share() {
  auto sharing = co_await share_lock_.lock();
  co_return co_await start_screen_share_locked();
}

// The caller must hold share_lock_. It stays held through the retries and the pauses between them,
// so a stop or a quality change waits until this attempt is settled.
asio::awaitable<Result<void>> MediaRoomManager::start_screen_share_locked() {
  if (publication_) {
    log::debug(kTarget, "start_screen_share: already publishing — noop");
    co_return Result<void>{};
  }
  std::optional<Failure> last_error;
  for (int attempt = 1; attempt <= kShareAttempts; ++attempt) {
    // A revoke that took the share lock before us has already stopped sharing; the
    // screen must not go out after it.
    auto consent = co_await deps_.consent->active();
    if (!consent)
      co_return fail(ErrorKind::Cancelled, "zgoda nie jest już aktywna — ekran nie zostanie udostępniony");
    // Before the lesson's room is joined the attempt is retried; in another lesson's
    // room this consent shares nothing.
    if (session_id_ && consent->session_id != *session_id_)
      co_return fail(ErrorKind::Cancelled, "zgoda dotyczy innej lekcji niż pokój, w którym jestem — ekran nie zostanie "
                                           "udostępniony");
    auto started = co_await start_capture();
    // Kept apart from `started`, because the two are treated differently below: Cancelled from the
    // capturer ends the retries, while a failure to publish is tried again.
    Result<void> outcome = started;
    if (started) {
      // Happens when sharing is asked for before the join has finished; the failure leads to a
      // retry, by which time the room may be there.
      if (!room_) {
        outcome = fail("no active room");
      } else {
        outcome = co_await publish_screen_track();
      }
      if (!outcome) {
        log::error(kTarget, "publikacja ekranu nieudana — zatrzymuję capture", {log::field("error", outcome.error())});
        // Capture is already running at this point. It is stopped so that the screen is not
        // recorded without a track and the next attempt begins from a clean start.
        co_await stop_capture();
      }
    }
    if (outcome) {
      (void)co_await send_control_status();
      // The cursor and clipboard streams start only once the track is published, so they do not
      // run for a share that failed.
      start_streams();
      co_return Result<void>{};
    }
    log::warn(kTarget, "uruchomienie udostępniania nieudane — ponawiam",
              {log::field("attempt", attempt), log::field("error", outcome.error())});
    last_error = outcome.failure();
    // Refused in the desktop's dialog, or control ended while it was open.
    if (!started && started.kind() == ErrorKind::Cancelled) break;
    // The pause grows with the attempt: one share_retry after the first, two after the second,
    // none after the third, which is the last.
    if (attempt < kShareAttempts) co_await sleep_for(timings_.share_retry * attempt);
  }
  if (room_) {
    std::string reason = last_error ? last_error->text : "nieznany błąd udostępniania";
    co_await send_share_failed(std::move(reason));
  }
  co_return last_error ? Result<void>(*last_error) : fail("nieznany błąd udostępniania");
}

asio::awaitable<Result<void>> MediaRoomManager::start_capture() {
  // The constructor sets either the capturer or the failure, so the failure is present whenever
  // this branch is taken.
  if (!capture_.capturer) co_return fail(ErrorKind::Unavailable, *capturer_failure_);
  // The frame pump is given the same capture_ object, so start and stop take its mutex before
  // touching the capturer.
  auto holding = co_await capture_.mutex.lock();
  std::optional<FrameSize> own_size;
  co_return co_await capture_.capturer->start(own_size, kCaptureFps);
}

asio::awaitable<void> MediaRoomManager::stop_capture() {
  if (!capture_.capturer) co_return;
  auto holding = co_await capture_.mutex.lock();
  co_await capture_.capturer->stop();
}

// Needs share_lock_ held, a running capturer and a joined room; both callers check the room first.
// On success the publication, the frame pump and the consent's sharing flag are all set, and on
// failure none of them is.
asio::awaitable<Result<void>> MediaRoomManager::publish_screen_track() {
  // A copy of the pointer keeps the room alive across the awaits, even if leave clears room_
  // meanwhile.
  auto room = room_;
  FrameSize dims = capture_.capturer->dims();
  // Incoming pointer positions are mapped on this size, so it has to match the track that is about
  // to be published.
  screen_size_.store(dims);
  auto limits = limits_of(quality_);
  log::info(kTarget, "publishing screen track",
            {log::field("real_w", dims.width), log::field("real_h", dims.height), log::field("fps", limits.pump_fps),
             log::field("level", preset_name(quality_))});
  ScreenTrackOptions options{.name = "screen",
                             .resolution = dims,
                             .max_bitrate = limits.max_bitrate,
                             .max_framerate = limits.max_framerate};
  auto published = co_await room->publish_screen_track(std::move(options));
  if (!published) co_return fail(published.kind(), fmt::format("publish_track: {}", published.error()));
  // From here on dispatch_data accepts input, as it refuses messages while no publication is set.
  publication_ = *published;
  // The teacher maps its pointer on the size it was told: a new one is said at once.
  std::weak_ptr<MediaRoomManager> weak = shared_from_this();
  auto on_resize = [weak](FrameSize size) {
    auto self = weak.lock();
    if (!self) return;
    log::info(kTarget, "rozdzielczosc ekranu zmieniona — wysylam control_status",
              {log::field("width", size.width), log::field("height", size.height)});
    self->loops_.spawn("control_status after resize", [](std::shared_ptr<MediaRoomManager> self) -> asio::awaitable<void> {
      if (auto sent = co_await self->send_control_status(); !sent)
        log::warn(kTarget, "control_status po zmianie rozdzielczosci nie wyslany", {log::field("error", sent.error())});
    }(self));
  };
  // The desktop took the screen back (on Wayland the student can stop sharing from the
  // desktop's own indicator): the teacher is told why and control ends, as after STOP.
  auto on_screen_lost = [weak](std::string reason) {
    auto self = weak.lock();
    if (!self) return;
    // Runs in loops_ and not in pump_: ending control cancels the pump's group, which would cut
    // this task off before it has finished.
    self->loops_.spawn("screen lost", [](std::shared_ptr<MediaRoomManager> self, std::string reason) -> asio::awaitable<void> {
      // The reason is sent before the revoke, so the teacher learns why before control ends.
      co_await self->send_share_failed(std::move(reason));
      self->deps_.consent->revoke("screen_share_failed");
    }(self, std::move(reason)));
  };
  FramePumpTarget target{.room = room, .publication_id = *published, .fps = limits.pump_fps,
                         .screen_size = &screen_size_, .on_resize = std::move(on_resize),
                         .on_screen_lost = std::move(on_screen_lost)};
  // A pump left from an earlier publication must not go on feeding the old track beside the new
  // one.
  pump_.cancel_all();
  pump_.spawn("frame pump", [](std::shared_ptr<MediaRoomManager> self, FramePumpTarget target) -> asio::awaitable<void> {
    co_await run_frame_pump(self->capture_, std::move(target), self->media_thread_, self->timings_.pump_retry);
  }(shared_from_this(), std::move(target)));
  deps_.consent->screen_sharing(true);
  // Each new publication allows the warning about unavailable input once more.
  input_warning_sent_ = false;
  co_return Result<void>{};
}

// Goes by the room's own list and not by publication_, which the callers have already reset. A
// track that cannot be unpublished is logged and the loop goes on to the next.
asio::awaitable<void> MediaRoomManager::unpublish_screen_tracks(Room& room) {
  for (const auto& publication : room.publications()) {
    if (publication.source != TrackSource::ScreenShare) continue;
    if (auto gone = co_await room.unpublish(publication.id); gone)
      log::info(kTarget, "screen track unpublished", {log::field("sid", publication.id)});
    else
      log::warn(kTarget, "unpublish_track failed", {log::field("error", gone.error()), log::field("sid", publication.id)});
  }
}

// Works with or without a room and also when nothing is shared, so leave and end_control call it
// unconditionally.
asio::awaitable<void> MediaRoomManager::stop_screen_share() {
  auto sharing = co_await share_lock_.lock();
  pump_.cancel_all();
  // Reset before the first slow step, so input that arrives while the track is being removed is
  // already refused.
  publication_.reset();
  if (auto room = room_) {
    co_await unpublish_screen_tracks(*room);
    co_await stop_capture();
    (void)co_await send_control_status();
  } else {
    co_await stop_capture();
  }
  deps_.consent->screen_sharing(false);
}

asio::awaitable<void> MediaRoomManager::apply_quality(QualityPreset preset) {
  // Under the share lock as well: a stop of sharing that ran while the track was being
  // replaced must not find it published again afterwards.
  auto sharing = co_await share_lock_.lock();
  // The same preset is skipped only while a track is live.
  if (quality_ == preset && publication_) co_return;
  // Stored even when nothing is shared, because publish_screen_track reads it for the next
  // publication.
  quality_ = preset;
  if (!publication_) {
    log::info(kTarget, "quality set (will apply on next publish)", {log::field("level", preset_name(preset))});
    co_return;
  }
  // The limits are handed over when a track is published, so a new preset needs a new track. Until
  // that is up, publication_ is empty and dispatch_data ignores input.
  pump_.cancel_all();
  publication_.reset();
  if (auto started = co_await start_capture(); !started)
    log::warn(kTarget, "apply_quality: capturer.start failed", {log::field("error", started.error())});
  auto room = room_;
  if (!room) co_return;
  co_await unpublish_screen_tracks(*room);
  if (auto published = co_await publish_screen_track(); !published) {
    log::error(kTarget, "apply_quality: republish failed", {log::field("error", published.error())});
    co_await stop_capture();
    auto reason = fmt::format("republikacja po zmianie jakości nieudana: {}", published.error());
    co_await send_share_failed(std::move(reason));
    // Nothing is shared any more: control ends rather than stay on with a black screen.
    deps_.consent->revoke("screen_share_failed");
  } else {
    log::info(kTarget, "quality applied — screen re-published", {log::field("level", preset_name(preset))});
  }
}

template <class Message>
asio::awaitable<Result<void>> MediaRoomManager::send(const Message& message) {
  auto payload = encode(message);
  if (!payload) co_return fail(payload.kind(), fmt::format("publish_data: {}", payload.error()));
  std::vector<std::string> everyone;
  auto sent = co_await send_to_room(std::move(*payload), delivery_of(message), std::move(everyone));
  // There are two layers to unwrap: an empty optional means there was no room to send to, and the
  // inner result is the room's own answer.
  if (!sent) co_return fail(ErrorKind::Unavailable, "publish_data: no active room");
  if (!*sent) co_return fail(sent->kind(), fmt::format("publish_data: {}", sent->error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> MediaRoomManager::send_control_status() {
  // Consent for another lesson counts as inactive here, so the room is told about control of this
  // session only.
  const std::optional<ActiveControl> here = co_await control_here();
  bool active = here.has_value();
  auto size = screen_size_.load();
  outbound::ControlStatus status{.active = active,
                                 .screen_width = size.width,
                                 .screen_height = size.height,
                                 .seq = next_outbound_seq(),
                                 .ts = unix_millis()};
  co_return co_await send(status);
}

asio::awaitable<void> MediaRoomManager::send_share_failed(std::string reason) {
  // Carries 0 instead of taking a number from next_outbound_seq, so it leaves no gap in the
  // numbering of the other messages.
  outbound::ShareFailed failed{.reason = std::move(reason), .seq = 0, .ts = unix_millis()};
  if (auto sent = co_await send(failed); !sent)
    log::warn(kTarget, "share_failed not sent", {log::field("error", sent.error())});
}

asio::awaitable<std::optional<std::string>> MediaRoomManager::controller() {
  auto consent = co_await control_here();
  if (!consent) co_return std::nullopt;
  co_return consent->controller_user_id;
}

// Nullopt means no room is joined, which callers can treat differently from a send that failed.
asio::awaitable<std::optional<Result<void>>> MediaRoomManager::send_to_room(std::string payload,
                                                                            DataDelivery delivery,
                                                                            std::vector<std::string> destinations) {
  auto room = room_;
  if (!room) co_return std::nullopt;
  co_return co_await room->publish_data(std::move(payload), delivery, std::move(destinations));
}

asio::awaitable<std::optional<Result<void>>> MediaRoomManager::send_to_controller(std::string payload,
                                                                                  DataDelivery delivery) {
  // Checked again right before sending: the consent may have ended while the message
  // was read and encoded.
  auto to = co_await controller();
  // Without current consent the message is dropped and nullopt returned, so nothing is addressed
  // to a former controller.
  if (!to) co_return std::nullopt;
  std::vector<std::string> destinations{std::move(*to)};
  co_return co_await send_to_room(std::move(payload), delivery, std::move(destinations));
}

asio::awaitable<void> MediaRoomManager::notify_controller(std::string code, std::string text) {
  outbound::Notice notice{.code = std::move(code), .text = std::move(text), .seq = next_outbound_seq(),
                          .ts = unix_millis()};
  auto payload = encode(notice);
  if (!payload) co_return;
  const DataDelivery delivery = delivery_of(notice);
  auto sent = co_await send_to_controller(std::move(*payload), delivery);
  // A missing room or controller passes silently, since there is nobody left to tell; only a real
  // send failure is logged.
  if (sent && !*sent) log::warn(kTarget, "notice not sent", {log::field("error", sent->error())});
}

// Called after a successful share start. Each stream is cancelled before it is spawned, so sharing
// again does not leave two running. A missing pointer source is passed over silently, a missing
// clipboard is announced.
void MediaRoomManager::start_streams() {
  auto self = shared_from_this();
  if (deps_.pointer) {
    cursor_.cancel_all();
    cursor_.spawn("cursor stream", [](std::shared_ptr<MediaRoomManager> self) -> asio::awaitable<void> {
      co_await run_cursor_stream(*self, *self->deps_.pointer, self->readers_, self->timings_.cursor);
    }(self));
  }
  if (deps_.clipboard) {
    clipboard_.cancel_all();
    clipboard_.spawn("clipboard stream", [](std::shared_ptr<MediaRoomManager> self) -> asio::awaitable<void> {
      co_await run_clipboard_stream(*self, *self->deps_.clipboard, self->readers_, self->timings_.clipboard);
    }(self));
  } else {
    // Said once per share, so the teacher does not wait for a clipboard that never comes.
    loops_.spawn("clipboard unavailable notice", [](std::shared_ptr<MediaRoomManager> self) -> asio::awaitable<void> {
      std::string code = "clipboard_unavailable";
      std::string words =
          "Schowek ucznia nie jest przekazywany na tym pulpicie — wklejony tekst zostanie wpisany z klawiatury.";
      co_await self->notify_controller(std::move(code), std::move(words));
    }(self));
  }
}

// One loop runs per connection and holds the manager and its room by value, so both outlive the
// last event. It ends on Disconnected or when the room has no more events.
asio::awaitable<void> MediaRoomManager::run_event_loop(std::shared_ptr<MediaRoomManager> self,
                                                       std::shared_ptr<Room> room, std::uint64_t generation,
                                                       std::string session_id) {
  while (auto event = co_await room->next_event()) {
    if (std::holds_alternative<room_event::Connected>(*event)) {
      log::info(kTarget, "Room Connected event");
    } else if (auto* gone = std::get_if<room_event::Disconnected>(&*event)) {
      auto current = self->generation_.load();
      if (generation != current) {
        log::debug(kTarget, "Room disconnected — to polaczenie jest juz nieaktualne, nie sprzatam",
                   {log::field("session_id", session_id), log::field("generation", generation),
                    log::field("current", current)});
      } else {
        log::warn(kTarget, "Room disconnected — czyszczę stan, reconciler dołączy ponownie",
                  {log::field("reason", gone->reason)});
        // The consent is not revoked here, so a later join to the same session can resume the
        // share by itself.
        co_await self->leave();
      }
      break;
    } else if (std::holds_alternative<room_event::Reconnecting>(*event)) {
      log::info(kTarget, "Room reconnecting");
    } else if (std::holds_alternative<room_event::Reconnected>(*event)) {
      log::info(kTarget, "Room reconnected");
    } else if (auto* data = std::get_if<room_event::DataReceived>(&*event)) {
      // Awaited before the next event is read, so the teacher's input is applied in the order it
      // arrived.
      co_await self->dispatch_data(std::move(data->payload), std::move(data->sender_identity));
    } else if (auto* other = std::get_if<room_event::Other>(&*event)) {
      log::trace(kTarget, "room event", {log::field("event", other->name)});
    }
  }
  log::info(kTarget, "event loop ended");
}

// The checks run from the outside in: consent, a live share, the sender, and only then decoding,
// so a payload from anyone but the controller is not parsed.
asio::awaitable<void> MediaRoomManager::dispatch_data(std::string payload, std::string sender) {
  // Read on arrival: input queued before control ends is dropped when its turn comes.
  InputInjector* injector = deps_.injector.get();
  const std::uint64_t epoch = injector ? injector->epoch() : 0;
  auto consent = co_await control_here();
  if (!consent) {
    log_ignored("DataReceived while not Active — ignoring", sender);
    co_return;
  }
  // The teacher cannot see the screen without a track, so input is not applied blindly.
  if (!publication_) {
    log_ignored("DataReceived, ale ekran nie jest publikowany — ignoruję", sender);
    co_return;
  }
  // The empty test stands on its own so that a message without a sender cannot match a controller
  // id that happens to be empty.
  if (sender.empty() || sender != consent->controller_user_id) {
    log_ignored("DataReceived from non-controller — ignoring", sender);
    co_return;
  }
  auto event = decode_input_event(payload);
  if (!event) {
    log_ignored("DataReceived: invalid InputEvent JSON", sender, {log::field("error", event.error())});
    co_return;
  }
  // Handled before the pause and rate checks, so the teacher can give up control even while input
  // is being held back.
  if (std::holds_alternative<input::ConsentRevoke>(event->action)) {
    log::info(kTarget, "received consent_revoke from controller");
    deps_.consent->revoke("controller_revoked");
    co_return;
  }
  if (auto* quality = std::get_if<input::Quality>(&event->action)) {
    auto preset = preset_for_level(quality->level);
    log::info(kTarget, "control: quality change requested", {log::field("lvl", preset_name(preset))});
    // Given its own task because republishing waits for share_lock_ and the room; awaited here, it
    // would hold up the event loop.
    quality_change_.spawn("quality change", [](std::shared_ptr<MediaRoomManager> self, QualityPreset preset) -> asio::awaitable<void> {
      co_await self->apply_quality(preset);
    }(shared_from_this(), preset));
    co_return;
  }
  // Releases always pass: dropping one would leave a key or a button held.
  if (!always_obeyed(event->action) && !local_first_.remote_allowed(GuardClock::now())) {
    log_ignored("input nauczyciela pominiety — uczen uzywa wlasnej myszy lub klawiatury", sender);
    co_return;
  }
  // Comes after the pause check, so input refused during a pause does not use up the rate
  // allowance.
  if (!always_obeyed(event->action) && !input_rate_.allow(GuardClock::now())) {
    const std::uint64_t dropped = input_rate_.dropped();
    // Logs at doubling counts to keep a flood from filling the log: drops 1, 2, 4 and 8 are
    // written, while 3, 5, 6 and 7 are not.
    if (dropped >= input_dropped_logged_ * 2 || dropped == 1) {
      input_dropped_logged_ = dropped;
      log::warn(kTarget, "input za szybki — nadmiar pominiety", {log::field("dropped", dropped)});
    }
    co_return;
  }
  auto size = screen_size_.load();
  // Positions arrive as fractions and need a real size to become pixels; a zero size would put
  // them all in one corner.
  if (size.width == 0 || size.height == 0) {
    log::warn(kTarget, "inject skipped — screen dims not yet known");
    co_return;
  }
  // The injector lives as long as the manager, and the manager's injector thread is
  // joined before it goes; the job holds plain pointers, nothing it would have to free.
  if (!injector) co_return;
  std::string kind(input_kind(event->action));
  // The job refers to the event without copying it, since the event stays in this coroutine's
  // frame across the co_await.
  const InputEvent& input_event = *event;
  auto apply = [injector, &input_event, size, epoch] {
    auto done = injector->inject(input_event, size, epoch);
    // Read inside the same job, on the injector's thread, so the flag belongs to the state right
    // after this event and not to a later one.
    return std::make_pair(std::move(done), injector->has_dropped());
  };
  auto injected = co_await run_blocking(injector_thread_, apply);
  if (!injected.first) {
    log::warn(kTarget, "inject failed", {log::field("error", injected.first.error()), log::field("kind", kind)});
  } else {
    for (auto& notice : notices_for(*injected.first))
      co_await notify_controller(std::move(notice.code), std::move(notice.text));
  }
  // The exchange lets one caller through per publication, so the teacher gets this message once
  // and not with every event that follows.
  if (injected.second && !input_warning_sent_.exchange(true)) {
    std::string reason(kInputUnavailableReason);
    co_await send_share_failed(std::move(reason));
  }
}

}  // namespace zelbra::media
