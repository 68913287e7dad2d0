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
#include "platform/platform.hpp"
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

// What the application needs besides the platform's objects.
struct AppSettings {
  config::EnvLookup env;
  std::vector<std::string> page_origins;  // origins whose pages may call commands
};

class Application {
 public:
  // The platform must outlive the application.
  Application(AppSettings settings, platform::Platform& platform, platform::WindowShell& shell);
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
  const AppSettings& settings() const { return settings_; }

 private:
  std::shared_ptr<struct OrchestrationDeps> make_orchestration(
      std::shared_ptr<consent::ConsentManager> consent, std::shared_ptr<livekit::RoomManager> room,
      std::function<Result<void>(std::string_view, const boost::json::value&)> emit);

  AppSettings settings_;
  platform::Platform& platform_;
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
