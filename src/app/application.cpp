/*
 * Builds the desktop application's services in dependency order, connects them with callbacks and
 * coroutines, and takes them down again. Application::create() runs build(), which ends by
 * registering the page commands and event listeners; start() then launches the background loops.
 * Sign-in, consent, tray and local-input events arrive as plain callbacks, and most of them hand
 * their work to small coroutines on the runtime's executor. The services share state through
 * shared pointers, while the tray is a raw pointer guarded by a mutex. shutdown() cancels work
 * first, closes the media room while the runtime still runs, and only then stops the runtime.
 */
#include "app/application.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "app/auth_commands.hpp"
#include "config/build_info.hpp"
#include "app/coordinator_commands.hpp"
#include "app/orchestration.hpp"
#include "app/page_events.hpp"
#include "app/page_policy.hpp"
#include "coordinator/session_snapshot.hpp"
#include "app/consent_commands.hpp"
#include "app/shell_commands.hpp"
#include "app/update_commands.hpp"
#include "update/update_service.hpp"
#include "auth/auth_service.hpp"
#include "auth/device_id.hpp"
#include "auth/identity_store.hpp"
#include "coordinator/coordinator_client.hpp"
#include "coordinator/pairing.hpp"
#include "consent/consent_manager.hpp"
#include "app/local_input_guard.hpp"
#include "app/room_wiring.hpp"
#include "logging/log.hpp"
#include "coordinator/backend_client.hpp"
#include "net/http_client.hpp"
#include "net/proxy.hpp"
#include "net/tls.hpp"

namespace zelbra {
namespace {
// The log target for this code, and also the name given to background_.
constexpr std::string_view kTarget = "zelbra_desktop_lib::app";

// Whole seconds, rounded down: 1.9 s after the epoch gives 1. A clock set before 1970 has to be
// refused before the cast, because a negative count turned into uint64 would wrap: -1 s would
// become 18446744073709551615, a time far in the future.
Result<std::uint64_t> unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("system clock before UNIX_EPOCH");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}
// After a sign-in or a silent restore: pair, start the push channel, run one snapshot.
boost::asio::awaitable<Result<void>> bring_up(std::shared_ptr<coordinator::PairingDeps> pairing,
                                              std::shared_ptr<coordinator::CoordinatorSlot> slot,
                                              std::shared_ptr<SessionSnapshot> snapshot) {
  // Pairing yields the device id that the push channel is started with, so it has to come first.
  // If it fails, the error is returned here and neither the channel nor the snapshot is touched.
  auto device_id = co_await coordinator::ensure_paired(pairing);
  if (!device_id) co_return fail(device_id.error());
  co_await slot->start(*device_id);
  (void)co_await snapshot->run_once();
  // The snapshot's result is dropped, so a first snapshot that fails does not make the sign-in
  // fail. The loop spawned in start() works on the same snapshot object.
  co_return Result<void>{};
}

// Sign-out ends remote control, leaves the room and stops the push channel first.
boost::asio::awaitable<void> end_signed_in_services(std::shared_ptr<consent::ConsentManager> consent,
                                                    std::shared_ptr<media::RoomManager> room,
                                                    std::shared_ptr<coordinator::CoordinatorSlot> slot) {
  co_await consent->revoke("logout");
  // The back end hears of the revoke while the token that may tell it is still here.
  co_await consent->settle_backend_calls();
  co_await room->leave();
  co_await slot->stop();
}

// This and the coroutines below are free functions that take their shared pointers by value, so
// the coroutine frame holds its own reference until it finishes. Written as capturing lambdas,
// they would read their captures from the closure, which may be destroyed before the coroutine
// resumes.
boost::asio::awaitable<void> revoke_by_stop_key(std::shared_ptr<consent::ConsentManager> consent) {
  co_await consent->revoke("controllee_hotkey");
}

boost::asio::awaitable<void> note_local_input(std::shared_ptr<media::MediaRoomManager> room) {
  co_await room->note_local_input();
}

// No client, an unknown session and a session with an empty lesson name all give nullopt, so the
// consent hook that uses this has a single "no name" case to handle and never receives an empty
// string.
boost::asio::awaitable<std::optional<std::string>> lesson_name_of(std::shared_ptr<coordinator::CoordinatorSlot> slot,
                                                                  std::string session_id) {
  auto client = co_await slot->client();
  if (!client) co_return std::nullopt;
  auto session = client->sessions().find(session_id);
  if (!session || session->lesson_name.empty()) co_return std::nullopt;
  co_return session->lesson_name;
}

// on_control_request() returns an optional error, so a value in `outcome` means failure and an
// empty one means success. This turns that into a Result, whose truth value is the other way
// round; keep the sense of the test when changing it.
boost::asio::awaitable<Result<void>> consent_control_request(std::shared_ptr<consent::ConsentManager> consent,
                                                             coordinator::ControlRequest request) {
  auto outcome = co_await consent->on_control_request(std::move(request));
  if (outcome) co_return fail(outcome->text());
  co_return Result<void>{};
}

// revoke() reports nothing, so this supplies the success value that the orchestration hook's type
// asks for.
boost::asio::awaitable<Result<void>> consent_revoke(std::shared_ptr<consent::ConsentManager> consent,
                                                    std::string reason) {
  co_await consent->revoke(std::move(reason));
  co_return Result<void>{};
}

// The session that consent is about, whether it is still being asked for or already granted; any
// other state gives nullopt. The answer describes the moment of the call: the state may move on
// before the caller acts on it.
boost::asio::awaitable<std::optional<std::string>> consent_session(std::shared_ptr<consent::ConsentManager> consent) {
  auto state = co_await consent->state();
  if (auto* requested = std::get_if<consent::Requested>(&state)) co_return requested->session_id;
  if (auto* active = std::get_if<consent::Active>(&state)) co_return active->session_id;
  co_return std::nullopt;
}

// Asks about one control session, not about control in general, so that a message naming a
// different session can be told apart from one about the current session.
boost::asio::awaitable<bool> consent_active(std::shared_ptr<consent::ConsentManager> consent,
                                           std::string control_session_id) {
  auto state = co_await consent->state();
  co_return consent::is_active(state, control_session_id);
}

// Which proxies the connections use, once at start: addresses only, never a login. A
// proxy setting that cannot be used is a warning: its connections will fail.
void log_proxy_settings(const net::ProxySettings& proxy) {
  for (const auto& line : net::describe_proxy_settings(proxy)) {
    if (line.warning) {
      log::warn(kTarget, "proxy", {log::field("setting", line.text)});
    } else {
      log::info(kTarget, "proxy", {log::field("setting", line.text)});
    }
  }
}

// Turns the platform's start at login on or off; none where there is no such thing.
std::function<Result<void>(bool)> login_item_setter(std::shared_ptr<platform::LoginItem> item) {
  // With no login item the returned function is empty, and calling an empty std::function throws.
  // Whoever receives it must test it before the call.
  if (!item) return {};
  return [item](bool enabled) { return item->set_enabled(enabled); };
}

}  // namespace

// Copies room_ and consent_ into the hooks as they are now, so build() must have set both before
// this runs. The tray hooks capture `this` instead, because the tray is attached at a time of its
// own and has to be looked up on each call.
std::shared_ptr<OrchestrationDeps> Application::make_orchestration() {
  auto deps = std::make_shared<OrchestrationDeps>();
  deps->room = room_;
  deps->on_control_request = [consent = consent_](coordinator::ControlRequest request) {
    return consent_control_request(consent, std::move(request));
  };
  deps->revoke_consent = [consent = consent_](std::string reason) { return consent_revoke(consent, std::move(reason)); };
  deps->consent_session_id = [consent = consent_] { return consent_session(consent); };
  deps->consent_active = [consent = consent_](std::string control_session_id) {
    return consent_active(consent, std::move(control_session_id));
  };
  deps->set_tray_consent = [this](std::optional<tray::ConsentOffer> offer) {
    // The lock is held during the tray call, not just while the pointer is read, so attach_tray()
    // cannot swap the tray out in the middle of it. With no tray attached the offer is dropped and
    // is not replayed later.
    std::lock_guard lock(tray_mutex_);
    if (tray_) tray_->set_tray_consent(std::move(offer));
  };
  deps->set_tray_sharing = [this](bool sharing) {
    std::lock_guard lock(tray_mutex_);
    if (tray_) tray_->set_sharing_look(sharing);
  };
  return deps;
}

// The pointer is not owned. Before destroying the tray, its owner must pass nullptr here: the call
// waits for a tray update in progress, and later updates then find no tray.
void Application::attach_tray(tray::TrayController* tray) {
  std::lock_guard lock(tray_mutex_);
  tray_ = tray;
}

namespace {

// The tray's items, acting on the consent manager and the shell.
class ServiceTrayActions final : public tray::TrayActions {
 public:
  // Shares ownership of the consent manager but only refers to the shell, so the shell must
  // outlive this object, even where the tray keeps it longer than the Application.
  ServiceTrayActions(std::shared_ptr<consent::ConsentManager> consent, platform::WindowShell& shell)
      : consent_(std::move(consent)), shell_(shell) {}
  void show_main_window() override { shell_.present_main_window(); }
  void quit() override { shell_.quit(); }
  boost::asio::awaitable<Result<void>> grant(std::string request_id) override {
    // As with a control request, a value here is the error and an empty result means the grant
    // went through.
    auto outcome = co_await consent_->on_grant(std::move(request_id));
    if (outcome) co_return fail(outcome->text());
    co_return Result<void>{};
  }
  boost::asio::awaitable<void> deny(std::string request_id) override {
    co_await consent_->on_deny(std::move(request_id), false);
  }
  boost::asio::awaitable<void> revoke(std::string reason) override { co_await consent_->revoke(std::move(reason)); }

 private:
  std::shared_ptr<consent::ConsentManager> consent_;
  platform::WindowShell& shell_;
};

}  // namespace

// Runs as the consent manager's start_locally hook; control_ended() is its counterpart and undoes
// both steps.
boost::asio::awaitable<void> Application::control_started() {
  // The controller's clicks and keys no longer reach the consent and main windows.
  shell_.set_remote_control_active(true);
  co_await local_input_->start();
}

// Runs as the consent manager's stop_locally hook. The room is reached through a weak handle,
// which is still empty while build() has not yet made the room; once locked, the local pointer
// keeps the manager alive across the co_await.
boost::asio::awaitable<void> Application::control_ended() {
  // Input first (released, cancelled), then the picture and the streams.
  if (auto room = room_for_hooks_.lock()) co_await room->end_control();
  shell_.set_remote_control_active(false);
  co_await local_input_->stop();
  // Taken only after the last co_await. Held across a suspension, the mutex could be unlocked on
  // another thread and would block tray updates for as long as the coroutine waits.
  std::lock_guard lock(tray_mutex_);
  if (tray_) tray_->set_sharing_look(false);
}

std::shared_ptr<tray::TrayActions> Application::tray_actions() {
  return std::make_shared<ServiceTrayActions>(consent_, shell_);
}

// Construction has two steps because a constructor cannot return a Result. If build() fails, the
// unique_ptr destroys the half-built object, so the destructor's shutdown() has to cope with
// services that were never made, such as a null media_room_.
Result<std::unique_ptr<Application>> Application::create(AppSettings settings, platform::Platform& platform,
                                                         platform::WindowShell& shell) {
  std::unique_ptr<Application> app(new Application(std::move(settings), platform, shell));
  if (auto built = app->build(); !built) return built.failure();
  return app;
}

// router_ and background_ take their executor from runtime_. Members are initialised in the order
// the class declares them, not the order written here, so runtime_ must stay declared before both.
// The platform and the shell are held by reference and must outlive the application.
Application::Application(AppSettings settings, platform::Platform& platform, platform::WindowShell& shell)
    : settings_(std::move(settings)),
      platform_(platform),
      shell_(shell),
      router_(runtime_.executor()),
      background_(runtime_.executor(), std::string(kTarget)) {}

// An earlier explicit shutdown() does no harm: it has already taken media_room_, so this second
// run skips the wait for the room.
Application::~Application() { shutdown(); }

// build() calls this while it is still filling in the consent manager's hooks, so consent_ is null
// at this point. The STOP callback therefore captures `this` and reads consent_ when the button is
// pressed; a copy of the pointer taken here would stay null.
std::shared_ptr<overlay::OverlayWindow> Application::make_overlay_window() {
  auto notice = platform_.control_notice();
  if (!notice) return std::make_shared<overlay::ShellOverlayWindow>(shell_, events_);
  // The notice's button is the bar's STOP.
  auto on_stop = [this] {
    // Posting moves the work to the runtime, so the thread that reports the press returns at once
    // and the revoke is created and spawned on the executor.
    boost::asio::post(runtime_.executor(), [this] {
      background_.spawn("control notice STOP", consent_->revoke("controllee_clicked_stop"));
    });
  };
  return std::make_shared<overlay::NoticeOverlayWindow>(std::move(notice), blocking_, std::move(on_stop));
}

// The order follows the dependencies: TLS and proxies, the identity client, auth, the back end,
// then the push channel, snapshot and pairing, then consent, the room, local input and updates.
// Handles are copied as each service is built, so one moved above something it uses would keep a
// null pointer. Failing TLS or HTTP clients end the build; a missing input watch or updater does
// not.
Result<void> Application::build() {
  // One TLS context for every connection the process makes; without it the process
  // cannot run at all.
  auto tls = net::ClientTls::system();
  if (!tls) return fail("identity HTTP client: " + tls.error());
  const auto& env = settings_.env;
  // The proxies, read once: every HTTP client and the push channel get the same ones.
  const net::ProxySettings proxy = net::read_proxy_settings(env);
  log_proxy_settings(proxy);
  auto identity_http = net::HttpClient::create(
      runtime_.executor(),
      net::HttpClientOptions{.timeout = std::chrono::seconds(30), .tls = *tls, .proxy = proxy});
  if (!identity_http) return fail("identity HTTP client: " + identity_http.error());
  // The identity service, from the three identity settings read once here.
  identity_ =
      std::make_shared<auth::IdentityStore>(platform_.secret_store(), auth::fixed_config_dir(platform_.paths().config_dir));
  auth_ = std::make_shared<auth::AuthService>(
      auth::IdentitySettings{
          .base_url = config::read_or(env, config::kKeycloakUrlVar, build::kDefaultKeycloakUrl),
          .realm = config::read_or(env, config::kKeycloakRealmVar, config::kDefaultRealm),
          .client_id = config::read_or(env, config::kKeycloakClientIdVar, config::kDefaultClientId),
      },
      *identity_http, identity_, blocking_,
      auth::AuthServiceHooks{
          .events = events_,
          .bring_main_window_forward = [this] { shell_.present_main_window(); },
          .now_seconds = unix_now,
      });
  // Takes auth_, so it has to come after the auth service; the snapshot, pairing, consent and the
  // coordinator commands in turn take backend_.
  auto backend = coordinator::BackendClient::create(runtime_.executor(), env, auth_, *tls, proxy);
  if (!backend) return fail("back-end HTTP client: " + backend.error());
  backend_ = std::move(backend).value();

  // Before any window shows data. A bad or unreadable stored id only means the next
  // sign-in pairs the computer again.
  device_id_ = auth::load_device_id_state(*identity_);
  // The push channel's slot, empty until the first bring-up.
  slot_ = std::make_shared<coordinator::CoordinatorSlot>(runtime_.executor(), env,
                                                         coordinator::PushChannelDeps{
                                                             .auth = auth_,
                                                             .store = identity_,
                                                             .device_id = device_id_,
                                                             .blocking = &blocking_,
                                                             .events = events_,
                                                         },
                                                         coordinator::PushChannelSettings{.tls = *tls, .proxy = proxy});
  snapshot_ = std::make_shared<SessionSnapshot>(SnapshotDeps{
      .auth = auth_,
      .device_id = device_id_,
      .slot = slot_,
      .backend = backend_,
      .events = events_,
  });
  // Uses the same device_id_ handle as the push channel, the snapshot and the consent manager, so
  // they all refer to one device id state rather than to copies of the id read at start.
  pairing_ = std::make_shared<coordinator::PairingDeps>(coordinator::PairingDeps{
      .backend = backend_,
      .device_id = device_id_,
      .store = identity_,
      .blocking = &blocking_,
      .device_name = [&platform = platform_] { return platform.computer_name(); },
      .platform = platform_.platform_name(),
  });
  // The consent manager, with its calls' own time-out. When control starts and ends it
  // first acts on this computer (the room manager, the stop key, the tray).
  consent_ = std::make_shared<consent::ConsentManager>(
      runtime_.executor(), backend_, device_id_,
      consent::ConsentHooks{
          .events = events_,
          .consent_window = std::make_shared<consent::ShellConsentWindow>(shell_, platform_.consent_note().has_value()),
          .overlay_window = make_overlay_window(),
          .now_ms = nullptr,
          .stop_locally = [this] { return control_ended(); },
          .start_locally = [this] { return control_started(); },
          .lesson_name = [slot = slot_](std::string session_id) { return lesson_name_of(slot, std::move(session_id)); },
          .desktop_note = [&platform = platform_] { return platform.consent_note(); },
      });
  // The media room with this computer's capture, input, pointer and clipboard.
  media_room_ = create_room_manager(runtime_.executor(), platform_,
                                    std::make_shared<ConsentControl>(consent_, background_));
  // The same manager under three handles: media_room_ is the one shutdown() takes, room_ goes to
  // orchestration, sign-out and the update check, and room_for_hooks_ is locked by the control and
  // local-input hooks when they fire.
  room_ = media_room_;
  room_for_hooks_ = media_room_;
  // The student's own keyboard and mouse, watched while control is Active.
  std::unique_ptr<media::LocalInputWatch> watch;
  // A failure here is logged and the build goes on. `watch` then stays null and is passed on like
  // that, so LocalInputGuard must accept having no watch.
  if (auto created = platform_.create_local_input_watch()) {
    watch = std::move(*created);
  } else {
    log::warn(kTarget, "local input cannot be watched — Ctrl+Esc ends control only from the bar",
              {log::field("error", created.error())});
  }
  // The hooks are plain callbacks that cannot await, so each one spawns its coroutine on
  // background_ and returns. The guard is only built here; control_started() and control_ended()
  // switch it on and off.
  local_input_ = std::make_unique<LocalInputGuard>(
      runtime_.executor(), blocking_, std::move(watch),
      LocalInputHooks{
          .stop_held = [this] { background_.spawn("stop key", revoke_by_stop_key(consent_)); },
          .local_activity =
              [this] {
                // The locked pointer is passed into the coroutine, which keeps the room manager
                // alive until the note is done. Once the manager is gone, activity is ignored.
                if (auto room = room_for_hooks_.lock()) background_.spawn("local input", note_local_input(room));
              },
      });
  // Updates. The updater is built once; when a setting makes it unusable (no signing
  // key in this build) every check says why instead.
  auto updater = update::SignedUpdater::create(
      runtime_.executor(),
      update::UpdaterSettings{
          .manifest_url = update_manifest_url(env),
          .public_key = update_public_key(env),
          .platform_key = platform_.update_platform_key(),
          .current_version = std::string(build::version()),
          .proxy = proxy,
      },
      [&platform = platform_]() -> Result<update::InstallLayout> {
        // Looked up inside a callback, so a program path that cannot be found becomes an updater
        // error and does not stop the application from starting.
        auto program = platform.running_executable();
        if (!program) return fail(program.error());
        return update::InstallLayout::of_executable(*program);
      },
      platform_.restarter(), blocking_);
  using UpdaterResult = Result<std::shared_ptr<update::Updater>>;
  // Both arms are spelled out as UpdaterResult because the conditional needs one common type:
  // either the updater as its base class or the stored failure. The hook below returns this same
  // value on each call.
  const UpdaterResult usable_updater =
      updater ? UpdaterResult(std::shared_ptr<update::Updater>(*updater)) : UpdaterResult(updater.failure());
  pending_update_ = std::make_shared<PendingUpdate>();
  updates_ = std::make_shared<UpdateService>(
      std::string(build::version()), pending_update_,
      UpdateHooks{
          // A lesson is on while the room manager is in a lesson's room.
          .current_session = [room = room_] { return room->current_session_id(); },
          .events = events_,
          .updater = [usable_updater] { return usable_updater; },
      });

  // Registration comes last because the handlers and listeners copy the service pointers as they
  // stand. It also sets restore_session_, which start() needs.
  register_commands();
  deny_when_consent_window_closed(shell_, background_, consent_);
  revoke_when_overlay_closed(shell_, background_, consent_);
  route_events_to_windows(*events_, shell_);
  listener_order_ = register_listeners(*events_, background_, make_orchestration());
  return {};
}

// Most handlers hold their own references to the services and do not go through `this`. blocking_
// is the exception: it is passed as a raw pointer and must outlive the router's handlers.
void Application::register_commands() {
  for (const auto& origin : settings_.page_origins) router_.allow_origin(origin);
  register_window_permissions(router_);
  register_consent_commands(router_, consent_);
  restore_session_ = register_auth_commands(router_, AuthCommandDeps{
                                      .auth = auth_,
                                      .store = identity_,
                                      .blocking = &blocking_,
                                      .open_browser = [opener = platform_.opener()](const std::string& url) {
                                        return opener->open(url);
                                      },
                                      .bring_up = [pairing = pairing_, slot = slot_, snapshot = snapshot_] {
                                        return bring_up(pairing, slot, snapshot);
                                      },
                                      .before_logout = [consent = consent_, room = room_, slot = slot_]() {
                                        return end_signed_in_services(consent, room, slot);
                                      },
                                      .set_launch_at_login = login_item_setter(platform_.login_item()),
                                  });
  register_coordinator_commands(router_, CoordinatorCommandDeps{.backend = backend_});
  register_shell_commands(router_, ShellCommandDeps{
                                       .log_dir = platform_.paths().log_dir,
                                       .update_manifest_url = update_manifest_url(settings_.env),
                                       .opener = platform_.opener(),
                                       .computer_name = pairing_->device_name,
                                       .platform_name = platform_.platform_name(),
                                       .display_server = platform_.display_server(),
                                       .device_id = [device_id = device_id_]()
                                           -> boost::asio::awaitable<std::optional<std::string>> {
                                         // This lambda is itself a coroutine, so device_id stays
                                         // in the closure rather than in the coroutine frame. The
                                         // stored function must outlive the call that is being
                                         // awaited.
                                         co_return device_id->text();
                                       },
                                       .login_item = platform_.login_item(),
                                   });
  register_update_commands(router_, updates_);
}

// Call it once, after create() has succeeded. It does not block: the loops run on the runtime
// until shutdown() cancels background_.
void Application::start(bool without_window) {
  background_.spawn("session snapshot loop", snapshot_->run_loop());
  background_.spawn("update-check loop", updates_->run_loop());
  if (without_window) {
    // No page asks for the user: restore the session here, so the push channel is up
    // for the lesson.
    log::info(kTarget, "started at login — restoring the session without a window");
    // The lambda captures nothing and takes the restore function as a parameter on purpose. The
    // closure is a temporary that dies at the end of this statement, while the parameter is moved
    // into the coroutine frame and lives as long as the coroutine.
    background_.spawn("session restore at login", [](auto restore) -> boost::asio::awaitable<void> {
      auto user = co_await restore();
      // Two outcomes end up here: the restore failed, or it succeeded with a JSON null, meaning
      // there is no user. Neither is an error at login.
      if (!user || user->is_null()) log::info(kTarget, "no session to restore at login — waiting for a sign-in");
    }(restore_session_));
  }
}

// Tells a user's second start from the automatic one. {program} or {program, other} brings the
// window forward, while {program, kStartedAtLoginArg} is logged and then ignored. The flag with
// further arguments, three or more in all, counts as a user's start. The size is tested first, so
// argv[1] is not read from a shorter list.
void Application::on_second_launch(const LaunchRequest& request) {
  boost::json::array argv;
  for (const auto& arg : request.argv) argv.emplace_back(arg);
  log::info(kTarget, "single-instance: druga instancja odrzucona",
            {log::json_field("argv", argv), log::field("cwd", request.cwd)});
  // The desktop's start at login finding the app already running changes nothing.
  if (request.argv.size() == 2 && request.argv[1] == platform::kStartedAtLoginArg) return;
  shell_.present_main_window();
}

// Cancelling commands and background tasks first keeps them from using the room while it closes.
// This blocks the calling thread, so do not call it from the runtime's own thread, where it could
// hold up the very loop the room's shutdown needs.
void Application::shutdown() {
  router_.cancel_all();
  background_.cancel_all();
  // Leaves the room and stops capture and the streams while the loop still runs; the
  // injector releases whatever the controller left held once the manager is gone.
  if (auto room = std::exchange(media_room_, nullptr)) {
    // The coroutine runs on the runtime while this thread waits on the future.
    auto left = boost::asio::co_spawn(runtime_.executor(), room->shutdown(), boost::asio::use_future);
    // The wait is bounded so that a room that hangs cannot keep the process from exiting. After
    // three seconds the shutdown just goes on; destroying this future does not block, unlike one
    // from std::async.
    if (left.wait_for(std::chrono::seconds(3)) != std::future_status::ready)
      log::warn("zelbra_desktop_lib", "media room did not shut down in time");
  }
  // Has to follow the wait above, since the room's shutdown makes no progress once the loop has
  // stopped.
  runtime_.stop();
  // The listeners were registered with hooks that capture `this`, so they are dropped before the
  // members those hooks use are destroyed.
  events_->clear();
}

}  // namespace zelbra
