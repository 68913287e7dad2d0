#include "app/application.hpp"

#include "app/auth_commands.hpp"
#include "app/build_info.hpp"
#include "app/shell_commands.hpp"
#include "app/update_commands.hpp"
#include "app/updates.hpp"
#include "auth/auth_service.hpp"
#include "auth/device_id.hpp"
#include "auth/identity_store.hpp"
#include "logging/log.hpp"
#include "net/http_client.hpp"

namespace zelbra {
namespace {
constexpr std::string_view kTarget = "zelbra_desktop_lib::app";

Result<std::uint64_t> unix_now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return fail("system clock before UNIX_EPOCH");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}
}  // namespace

Application::Application(AppEnvironment environment, platform::WindowShell& shell)
    : environment_(std::move(environment)),
      shell_(shell),
      router_(runtime_.executor()),
      background_(runtime_.executor(), std::string(kTarget)) {}

Application::~Application() { shutdown(); }

Result<void> Application::setup() {
  for (const auto& origin : environment_.page_origins) router_.allow_origin(origin);
  register_window_permissions(router_);

  // The identity service, from the three identity settings read once here.
  const auto& env = environment_.env;
  auth::IdentitySettings identity_settings{
      .base_url = config::read_or(env, config::kKeycloakUrlVar, build::kDefaultKeycloakUrl),
      .realm = config::read_or(env, config::kKeycloakRealmVar, config::kDefaultRealm),
      .client_id = config::read_or(env, config::kKeycloakClientIdVar, config::kDefaultClientId),
  };
  auto identity_http = net::HttpClient::create(runtime_.executor(), net::HttpClientOptions{.timeout = std::chrono::seconds(30)});
  if (!identity_http) return fail("identity HTTP client: " + identity_http.error());
  auto identity =
      std::make_shared<auth::IdentityStore>(environment_.secret_store, auth::fixed_config_dir(environment_.paths.config_dir));
  auto auth_service = std::make_shared<auth::AuthService>(
      std::move(identity_settings), *identity_http, identity, blocking_,
      auth::AuthServiceHooks{
          .emit = [this](std::string_view event, const boost::json::value& payload) { return events_.emit(event, payload); },
          .bring_main_window_forward = [this] { shell_.present_main_window(); },
          .now_seconds = unix_now,
      });
  if (auto managed = state_.manage(auth_service); !managed) return managed;

  // Before any window shows data. A bad or unreadable stored id only means the next
  // sign-in pairs the computer again.
  auto device_id = auth::load_device_id_state(*identity);
  if (auto managed = state_.manage(device_id); !managed) return managed;

  register_auth_commands(router_, AuthCommandDeps{
                                      .auth = auth_service,
                                      .store = identity,
                                      .blocking = &blocking_,
                                      .open_browser = [opener = environment_.opener](const std::string& url) {
                                        return opener->open(url);
                                      },
                                      .bring_up = nullptr,
                                  });

  const auto update_manifest_url =
      config::read_or(environment_.env, config::kUpdateManifestUrlVar, build::kUpdateManifestUrl);
  register_shell_commands(
      router_,
      ShellCommandDeps{
          .log_dir = environment_.paths.log_dir,
          .update_manifest_url = update_manifest_url,
          .opener = environment_.opener,
          .computer_name = environment_.computer_name,
          .platform_name = environment_.platform_name,
          .device_id = [device_id]() -> boost::asio::awaitable<std::optional<std::string>> {
            co_return device_id->text();
          },
      });
  events_.set_window_sink([this](const std::string& event, const boost::json::value& payload) {
    shell_.deliver_event(event, payload);
  });

  // Updates. The updater is built once; when a setting makes it unusable (no signing
  // key in this build) every check says why instead.
  auto updater = update::SignedUpdater::create(
      runtime_.executor(),
      update::UpdaterSettings{
          .manifest_url = update_manifest_url,
          .public_key = config::read_or(env, config::kUpdatePublicKeyVar, build::kUpdatePublicKey),
          .platform_key = environment_.update_platform_key,
          .current_version = std::string(build::kVersion),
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
      std::string(build::kVersion), pending_update,
      UpdateHooks{
          // Joins the lesson guard once the room manager exists; until then no lesson runs.
          .current_session = nullptr,
          .emit = [this](std::string_view event, const boost::json::value& payload) { return events_.emit(event, payload); },
          .updater = [usable_updater] { return usable_updater; },
      });
  if (auto managed = state_.manage(updates); !managed) return managed;
  register_update_commands(router_, updates);

  background_.spawn("update-check loop", updates->run_loop());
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
  background_.cancel_all();
  runtime_.stop();
}

}  // namespace zelbra
