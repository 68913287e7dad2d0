#include "app/application.hpp"

#include "app/auth_commands.hpp"
#include "config/build_info.hpp"
#include "app/coordinator_commands.hpp"
#include "app/orchestration.hpp"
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
#include "livekit/unavailable_room_manager.hpp"
#include "logging/log.hpp"
#include "coordinator/backend_client.hpp"
#include "net/http_client.hpp"
#include "net/tls.hpp"

namespace zelbra {
namespace {
constexpr std::string_view kTarget = "zelbra_desktop_lib::app";

Result<std::uint64_t> unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("system clock before UNIX_EPOCH");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}
// After a sign-in or a silent restore: pair, start the push channel, run one snapshot.
boost::asio::awaitable<Result<void>> bring_up(std::shared_ptr<coordinator::PairingDeps> pairing,
                                              std::shared_ptr<coordinator::CoordinatorSlot> slot,
                                              std::shared_ptr<SessionSnapshot> snapshot) {
  auto device_id = co_await coordinator::ensure_paired(pairing);
  if (!device_id) co_return fail(device_id.error());
  co_await slot->start(*device_id);
  (void)co_await snapshot->run_once();
  co_return Result<void>{};
}

// Sign-out ends remote control, leaves the room and stops the push channel first.
boost::asio::awaitable<void> end_signed_in_services(std::shared_ptr<consent::ConsentManager> consent,
                                                    std::shared_ptr<livekit::RoomManager> room,
                                                    std::shared_ptr<coordinator::CoordinatorSlot> slot) {
  co_await consent->revoke("logout");
  co_await room->leave();
  co_await slot->stop();
}

boost::asio::awaitable<CommandResult> leave_room(std::shared_ptr<livekit::RoomManager> room) {
  co_await room->leave();
  co_return boost::json::value(nullptr);
}

boost::asio::awaitable<Result<void>> consent_control_request(std::shared_ptr<consent::ConsentManager> consent,
                                                             boost::json::value payload) {
  auto request = consent::parse_control_request(payload);
  if (!request) co_return fail("parse:" + request.error());
  auto outcome = co_await consent->on_control_request(std::move(*request));
  if (outcome) co_return fail(outcome->text());
  co_return Result<void>{};
}

boost::asio::awaitable<Result<void>> consent_revoke(std::shared_ptr<consent::ConsentManager> consent,
                                                    std::string reason) {
  co_await consent->revoke(std::move(reason));
  co_return Result<void>{};
}

boost::asio::awaitable<std::optional<std::string>> consent_session(std::shared_ptr<consent::ConsentManager> consent) {
  auto state = co_await consent->state();
  if (auto* requested = std::get_if<consent::Requested>(&state)) co_return requested->session_id;
  if (auto* active = std::get_if<consent::Active>(&state)) co_return active->session_id;
  co_return std::nullopt;
}

}  // namespace

std::shared_ptr<OrchestrationDeps> Application::make_orchestration(
    std::shared_ptr<consent::ConsentManager> consent, std::shared_ptr<livekit::RoomManager> room,
    std::function<Result<void>(std::string_view, const boost::json::value&)> emit) {
  auto deps = std::make_shared<OrchestrationDeps>();
  deps->room = std::move(room);
  deps->on_control_request = [consent](boost::json::value payload) {
    return consent_control_request(consent, std::move(payload));
  };
  deps->revoke_consent = [consent](std::string reason) { return consent_revoke(consent, std::move(reason)); };
  deps->consent_session_id = [consent] { return consent_session(consent); };
  deps->set_tray_consent = [this](std::optional<std::string> name) {
    std::lock_guard lock(tray_mutex_);
    if (tray_) tray_->set_tray_consent(std::move(name));
  };
  deps->set_tray_sharing = [this](bool sharing) {
    std::lock_guard lock(tray_mutex_);
    if (tray_) tray_->set_sharing_look(sharing);
  };
  deps->emit = std::move(emit);
  return deps;
}

void Application::attach_tray(tray::TrayController* tray) {
  std::lock_guard lock(tray_mutex_);
  tray_ = tray;
}

namespace {

// The tray's items, acting on the consent manager and the shell.
class ServiceTrayActions final : public tray::TrayActions {
 public:
  ServiceTrayActions(std::shared_ptr<consent::ConsentManager> consent, platform::WindowShell& shell)
      : consent_(std::move(consent)), shell_(shell) {}
  void show_main_window() override { shell_.present_main_window(); }
  void quit() override { shell_.quit(); }
  boost::asio::awaitable<std::optional<std::string>> pending_request_id() override {
    auto pending = co_await consent_->pending_request();
    if (!pending) co_return std::nullopt;
    co_return pending->request_id;
  }
  boost::asio::awaitable<Result<void>> grant(std::string request_id) override {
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

std::shared_ptr<tray::TrayActions> Application::tray_actions() {
  return std::make_shared<ServiceTrayActions>(state_.get<consent::ConsentManager>(), shell_);
}

Application::Application(AppEnvironment environment, platform::WindowShell& shell)
    : environment_(std::move(environment)),
      shell_(shell),
      router_(runtime_.executor()) {}

Application::~Application() { shutdown(); }

Result<void> Application::setup() {
  for (const auto& origin : environment_.page_origins) router_.allow_origin(origin);
  register_window_permissions(router_);
  auto emit = [this](std::string_view event, const boost::json::value& payload) { return events_.emit(event, payload); };

  // The identity service, from the three identity settings read once here.
  const auto& env = environment_.env;
  auth::IdentitySettings identity_settings{
      .base_url = config::read_or(env, config::kKeycloakUrlVar, build::kDefaultKeycloakUrl),
      .realm = config::read_or(env, config::kKeycloakRealmVar, config::kDefaultRealm),
      .client_id = config::read_or(env, config::kKeycloakClientIdVar, config::kDefaultClientId),
  };
  // One TLS context for every connection the process makes; the identity client is
  // the first to need it.
  auto tls = net::ClientTls::system();
  if (!tls) return fail("identity HTTP client: " + tls.error());
  auto identity_http = net::HttpClient::create(
      runtime_.executor(), net::HttpClientOptions{.timeout = std::chrono::seconds(30), .tls = *tls});
  if (!identity_http) return fail("identity HTTP client: " + identity_http.error());
  auto identity =
      std::make_shared<auth::IdentityStore>(environment_.secret_store, auth::fixed_config_dir(environment_.paths.config_dir));
  auto auth_service = std::make_shared<auth::AuthService>(
      std::move(identity_settings), *identity_http, identity, blocking_,
      auth::AuthServiceHooks{
          .emit = emit,
          .bring_main_window_forward = [this] { shell_.present_main_window(); },
          .now_seconds = unix_now,
      });
  if (auto managed = state_.manage(auth_service); !managed) return managed;
  auto backend = coordinator::BackendClient::create(runtime_.executor(), environment_.env, auth_service, *tls);
  if (!backend) return fail("back-end HTTP client: " + backend.error());

  // Before any window shows data. A bad or unreadable stored id only means the next
  // sign-in pairs the computer again.
  auto device_id = auth::load_device_id_state(*identity);
  if (auto managed = state_.manage(device_id); !managed) return managed;

  background_ = std::make_unique<TaskGroup>(runtime_.executor(), std::string(kTarget));

  // The media room. Until LiveKit support lands, a stand-in that joins nothing.
  std::shared_ptr<livekit::RoomManager> room = std::make_shared<livekit::UnavailableRoomManager>();
  if (auto managed = state_.manage(room); !managed) return managed;

  // The push channel's slot, empty until the first bring-up.
  auto slot = std::make_shared<coordinator::CoordinatorSlot>(runtime_.executor(), environment_.env,
                                                             coordinator::PushChannelDeps{
                                                                 .auth = auth_service,
                                                                 .store = identity,
                                                                 .device_id = device_id,
                                                                 .blocking = &blocking_,
                                                                 .emit = emit,
                                                             },
                                                             coordinator::PushChannelSettings{.tls = *tls});
  if (auto managed = state_.manage(slot); !managed) return managed;
  auto snapshot = std::make_shared<SessionSnapshot>(SnapshotDeps{
      .auth = auth_service,
      .device_id = device_id,
      .slot = slot,
      .backend = *backend,
      .emit = emit,
  });
  if (auto managed = state_.manage(snapshot); !managed) return managed;
  auto pairing = std::make_shared<coordinator::PairingDeps>(coordinator::PairingDeps{
      .backend = *backend,
      .device_id = device_id,
      .store = identity,
      .blocking = &blocking_,
      .device_name = environment_.computer_name,
      .platform = environment_.platform_name,
  });
  // The consent manager, with its calls' own time-out.
  auto consent_manager = std::make_shared<consent::ConsentManager>(
      runtime_.executor(), *backend, device_id,
      consent::ConsentHooks{
          .emit = emit,
          .consent_window = std::make_shared<consent::ShellConsentWindow>(shell_),
          .overlay_window = std::make_shared<overlay::ShellOverlayWindow>(shell_),
          .now_ms = nullptr,
      });
  if (auto managed = state_.manage(consent_manager); !managed) return managed;
  register_consent_commands(router_, consent_manager);

  register_auth_commands(router_, AuthCommandDeps{
                                      .auth = auth_service,
                                      .store = identity,
                                      .blocking = &blocking_,
                                      .open_browser = [opener = environment_.opener](const std::string& url) {
                                        return opener->open(url);
                                      },
                                      .bring_up = [pairing, slot, snapshot] { return bring_up(pairing, slot, snapshot); },
                                      .before_logout = [consent_manager, room, slot]() {
                                        return end_signed_in_services(consent_manager, room, slot);
                                      },
                                  });
  register_coordinator_commands(router_, CoordinatorCommandDeps{
                                             .backend = *backend,
                                             .slot = slot,
                                             .snapshot = snapshot,
                                             .emit = emit,
                                         });

  const auto manifest_url = update_manifest_url(environment_.env);
  register_shell_commands(
      router_,
      ShellCommandDeps{
          .log_dir = environment_.paths.log_dir,
          .update_manifest_url = manifest_url,
          .opener = environment_.opener,
          .computer_name = environment_.computer_name,
          .platform_name = environment_.platform_name,
          .display_server = environment_.display_server,
          .device_id = [device_id]() -> boost::asio::awaitable<std::optional<std::string>> {
            co_return device_id->text();
          },
      });
  events_.set_window_sink([this](const std::string& event, const boost::json::value& payload) {
    shell_.deliver_event(event, payload);
  });

  register_listeners(events_, *background_, make_orchestration(consent_manager, room, emit));
  router_.add_async("leave_livekit_room", {}, [room](boost::json::object) { return leave_room(room); });
  background_->spawn("session snapshot loop", snapshot->run_loop());
  // Updates. The updater is built once; when a setting makes it unusable (no signing
  // key in this build) every check says why instead.
  auto updater = update::SignedUpdater::create(
      runtime_.executor(),
      update::UpdaterSettings{
          .manifest_url = manifest_url,
          .public_key = config::read_or(env, config::kUpdatePublicKeyVar, build::kUpdatePublicKey),
          .platform_key = environment_.update_platform_key,
          .current_version = std::string(build::version()),
      },
      [running = environment_.running_executable]() -> Result<update::InstallLayout> {
        if (!running) return fail("the running program's path is unknown");
        auto program = running();
        if (!program) return fail(program.error());
        return update::InstallLayout::of_executable(*program);
      },
      environment_.restarter, blocking_);
  using UpdaterResult = Result<std::shared_ptr<update::Updater>>;
  const UpdaterResult usable_updater =
      updater ? UpdaterResult(std::shared_ptr<update::Updater>(*updater)) : UpdaterResult(fail(updater.error()));
  auto pending_update = std::make_shared<PendingUpdate>();
  if (auto managed = state_.manage(pending_update); !managed) return managed;
  auto updates = std::make_shared<UpdateService>(
      std::string(build::version()), pending_update,
      UpdateHooks{
          // A lesson is on while the room manager is in a lesson's room.
          .current_session = [room] { return room->current_session_id(); },
          .emit = emit,
          .updater = [usable_updater] { return usable_updater; },
      });
  if (auto managed = state_.manage(updates); !managed) return managed;
  register_update_commands(router_, updates);

  background_->spawn("update-check loop", updates->run_loop());
  return {};
}

void Application::on_second_launch(const LaunchRequest& request) {
  boost::json::array argv;
  for (const auto& arg : request.argv) argv.emplace_back(arg);
  log::info(kTarget, "single-instance: druga instancja odrzucona",
            {log::json_field("argv", argv), log::field("cwd", request.cwd)});
  shell_.present_main_window();
}

void Application::shutdown() {
  router_.cancel_all();
  if (background_) background_->cancel_all();
  runtime_.stop();
}

}  // namespace zelbra
