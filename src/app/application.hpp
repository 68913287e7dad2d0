// The application's spine: the runtime, the managed state, the command router and
// the event bus, wired together by the set-up hook. Platform objects come in from
// outside, so tests can pass fakes.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/command_router.hpp"
#include "config/config.hpp"
#include "events/event_bus.hpp"
#include "app/single_instance.hpp"
#include "app/state_registry.hpp"
#include "app/tray_controller.hpp"
#include "platform/app_paths.hpp"
#include "platform/opener.hpp"
#include "platform/restarter.hpp"
#include "platform/secret_store.hpp"
#include "platform/window_shell.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

namespace zelbra {
namespace consent {
class ConsentManager;
}
namespace livekit {
class RoomManager;
}
struct OrchestrationDeps;

struct AppEnvironment {
  config::EnvLookup env;
  platform::AppPaths paths;
  std::shared_ptr<platform::Opener> opener;
  std::shared_ptr<platform::SecretStore> secret_store;
  std::function<std::string()> computer_name;
  std::string platform_name;
  std::optional<std::string> display_server;
  std::vector<std::string> page_origins;  // origins whose pages may call commands
  // Updates: this build's key in the release manifest, the running program's path
  // (to find the install layout) and the restart into a new version.
  std::string update_platform_key;
  std::function<Result<std::filesystem::path>()> running_executable;
  std::shared_ptr<platform::Restarter> restarter;
};

class Application {
 public:
  Application(AppEnvironment environment, platform::WindowShell& shell);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The set-up hook: registers the managed state, the commands and the listeners.
  // A failure is fatal.
  Result<void> setup();

  // A later launch handed over its arguments: note it and bring the main window forward.
  void on_second_launch(const LaunchRequest& request);

  // Stops background work before the process exits.
  void shutdown();

  // The tray's actions on the services (consent items, show window, quit).
  std::shared_ptr<tray::TrayActions> tray_actions();
  // The tray the listeners keep in step with consent and sharing; null detaches it.
  void attach_tray(tray::TrayController* tray);

  Runtime& runtime() { return runtime_; }
  StateRegistry& state() { return state_; }
  EventBus& events() { return events_; }
  CommandRouter& router() { return router_; }
  const AppEnvironment& environment() const { return environment_; }

 private:
  std::shared_ptr<struct OrchestrationDeps> make_orchestration(
      std::shared_ptr<consent::ConsentManager> consent, std::shared_ptr<livekit::RoomManager> room,
      std::function<Result<void>(std::string_view, const boost::json::value&)> emit);

  AppEnvironment environment_;
  platform::WindowShell& shell_;
  Runtime runtime_;
  BlockingPool blocking_;
  StateRegistry state_;
  EventBus events_;
  CommandRouter router_;
  std::unique_ptr<TaskGroup> background_;  // loops and listener tasks; created by setup()
  std::mutex tray_mutex_;
  tray::TrayController* tray_ = nullptr;
};

}  // namespace zelbra
