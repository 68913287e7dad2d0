#include "app/application.hpp"

#include "app/build_info.hpp"
#include "app/shell_commands.hpp"
#include "auth/device_id.hpp"
#include "auth/identity_store.hpp"
#include "logging/log.hpp"

namespace zelbra {
namespace {
constexpr std::string_view kTarget = "zelbra_desktop_lib::app";
}

Application::Application(AppEnvironment environment, platform::WindowShell& shell)
    : environment_(std::move(environment)), shell_(shell), router_(runtime_.executor()) {}

Application::~Application() { shutdown(); }

Result<void> Application::setup() {
  for (const auto& origin : environment_.page_origins) router_.allow_origin(origin);
  register_window_permissions(router_);

  // Before any window shows data. A bad or unreadable stored id only means the next
  // sign-in pairs the computer again.
  const auth::IdentityStore identity(environment_.secret_store, auth::fixed_config_dir(environment_.paths.config_dir));
  auto device_id = auth::load_device_id_state(identity);
  if (auto managed = state_.manage(device_id); !managed) return managed;

  register_shell_commands(
      router_,
      ShellCommandDeps{
          .log_dir = environment_.paths.log_dir,
          .update_manifest_url = config::read_or(environment_.env, config::kUpdateManifestUrlVar,
                                                 build::kUpdateManifestUrl),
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
  runtime_.stop();
}

}  // namespace zelbra
