// The application's spine: the runtime, the event bus, the command router and the
// services, built in order as plain members and wired together. Platform objects come
// in from outside, so tests can pass fakes.
#pragma once

#include <memory>
#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/command_router.hpp"
#include "config/config.hpp"
#include "events/event_bus.hpp"
#include "app/single_instance.hpp"
#include "app/tray_controller.hpp"
#include "platform/platform.hpp"
#include "platform/window_shell.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/task_group.hpp"

namespace zelbra {
namespace auth {
class AuthService;
class DeviceIdState;
class IdentityStore;
}  // namespace auth
namespace overlay {
class OverlayWindow;
}
namespace consent {
class ConsentManager;
}
namespace coordinator {
class BackendClient;
class CoordinatorSlot;
struct PairingDeps;
}  // namespace coordinator
namespace media {
class RoomManager;
class MediaRoomManager;
}
class LocalInputGuard;
class SessionSnapshot;
class UpdateService;
class PendingUpdate;

// What the application needs besides the platform's objects.
struct AppSettings {
  config::EnvLookup env;
  std::vector<std::string> page_origins;  // origins whose pages may call commands
};

class Application {
 public:
  // Builds every service, registers the commands and the listeners. Fails only where
  // the process cannot run at all (no TLS set-up); that failure is fatal.
  // The platform and the shell must outlive the application.
  static Result<std::unique_ptr<Application>> create(AppSettings settings, platform::Platform& platform,
                                                     platform::WindowShell& shell);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Starts the background loops: the session snapshot and the update check. Started
  // at login without a window, it also restores the session the page would ask for.
  void start(bool without_window = false);

  // A later launch handed over its arguments: note it and bring the main window forward.
  void on_second_launch(const LaunchRequest& request);

  // Stops background work before the process exits.
  void shutdown();

  // The tray's actions on the services (consent items, show window, quit).
  std::shared_ptr<tray::TrayActions> tray_actions();
  // The tray the listeners keep in step with consent and sharing; null detaches it.
  void attach_tray(tray::TrayController* tray);

  Runtime& runtime() { return runtime_; }
  EventBus& events() { return *events_; }
  CommandRouter& router() { return router_; }
  const AppSettings& settings() const { return settings_; }
  // The order in which the listeners were registered, by event name.
  const std::vector<std::string_view>& listener_order() const { return listener_order_; }

 private:
  // The control bar, or where the desktop cannot keep it out of the way, its notice.
  std::shared_ptr<overlay::OverlayWindow> make_overlay_window();
  Application(AppSettings settings, platform::Platform& platform, platform::WindowShell& shell);
  // Builds the services in order; see create().
  Result<void> build();
  std::shared_ptr<struct OrchestrationDeps> make_orchestration();
  void register_commands();
  // What happens on this computer when control becomes Active and when it ends, before
  // anything else (windows, events, the back end).
  boost::asio::awaitable<void> control_started();
  boost::asio::awaitable<void> control_ended();

  AppSettings settings_;
  platform::Platform& platform_;
  platform::WindowShell& shell_;
  Runtime runtime_;
  BlockingPool blocking_;
  std::shared_ptr<EventBus> events_ = std::make_shared<EventBus>();
  CommandRouter router_;
  TaskGroup background_;  // loops and listener tasks

  // The services, in the order they are built.
  std::shared_ptr<auth::IdentityStore> identity_;
  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<auth::DeviceIdState> device_id_;
  std::shared_ptr<coordinator::BackendClient> backend_;
  std::shared_ptr<media::RoomManager> room_;
  std::shared_ptr<media::MediaRoomManager> media_room_;
  // The same, for the consent's hooks: set once while building, so reading it races
  // with nothing (shut-down releases media_room_ from another thread).
  std::weak_ptr<media::MediaRoomManager> room_for_hooks_;
  std::unique_ptr<LocalInputGuard> local_input_;
  std::shared_ptr<coordinator::CoordinatorSlot> slot_;
  // "get_current_user" without a page.
  std::function<boost::asio::awaitable<CommandResult>()> restore_session_;
  std::shared_ptr<SessionSnapshot> snapshot_;
  std::shared_ptr<coordinator::PairingDeps> pairing_;
  std::shared_ptr<consent::ConsentManager> consent_;
  std::shared_ptr<PendingUpdate> pending_update_;
  std::shared_ptr<UpdateService> updates_;
  std::vector<std::string_view> listener_order_;

  std::mutex tray_mutex_;
  tray::TrayController* tray_ = nullptr;
};

}  // namespace zelbra
