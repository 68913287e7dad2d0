// zelbra Desktop: process entry. Starts logging, hands over to a running copy when
// there is one, otherwise opens the file log and runs the GTK shell with the
// application's services.
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "app/application.hpp"
#include "config/build_info.hpp"
#include "app/page_policy.hpp"
#include "app/single_instance.hpp"
#include "app/tray_controller.hpp"
#include "logging/file_log.hpp"
#include "logging/log.hpp"
#include "platform/linux/base/platform_linux.hpp"
#include "platform/linux/gui/gtk_shell.hpp"
#include "platform/linux/gui/tray_indicator.hpp"
#include "platform/linux/x11/x11_media.hpp"
#include "update/program_version.hpp"

namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::app";

std::string current_dir() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// --- tray ---------------------------------------------------------------------
// Torn down bottom-up: the indicator (which calls the handler) goes before the handler.
struct TrayParts {
  std::unique_ptr<zelbra::tray::TrayMenuHandler> handler;
  std::unique_ptr<zelbra::platform::IndicatorTray> indicator;
  std::unique_ptr<zelbra::tray::TrayController> controller;
};

// UI thread. Without a tray the app still runs; the main window stays reachable.
std::unique_ptr<TrayParts> start_tray(const zelbra::platform::AppPaths& paths, zelbra::platform::GtkShell& shell,
                                      zelbra::Application& app) {
  using namespace zelbra;
  if (!paths.instance_dir) {
    log::warn(kTarget, "tray unavailable", {log::field("error", "no runtime or cache directory for its icon")});
    return nullptr;
  }
  auto indicator = platform::IndicatorTray::create(*paths.instance_dir / "tray");
  if (!indicator) {
    log::warn(kTarget, "tray unavailable", {log::field("error", indicator.error())});
    return nullptr;
  }
  auto parts = std::make_unique<TrayParts>();
  parts->indicator = std::move(indicator.value());
  parts->handler = std::make_unique<tray::TrayMenuHandler>(app.tray_actions(), app.runtime().executor());
  parts->indicator->set_item_handler([handler = parts->handler.get()](const std::string& id) { handler->on_item(id); });
  parts->controller = std::make_unique<tray::TrayController>(*parts->indicator, shell, parts->handler->offered());
  parts->controller->install();
  app.attach_tray(parts->controller.get());
  return parts;
}
// --- end of tray ---------------------------------------------------------------

}  // namespace

int main(int argc, char** argv) {
  using namespace zelbra;
  // The updater runs a new program once this way before it makes it current: answer
  // before touching the display, the log or the single-instance lock.
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s\n", update::version_line(build::version()).c_str());
    return 0;
  }
  // GTK would load the OpenGL stack (Mesa, LLVM) only to pick a visual for GL drawing,
  // which no window of the app does. Set before any thread exists; a value the user
  // set stays.
  g_setenv("GDK_GL", "disable", FALSE);
  // Before GTK or anything else opens a display: capture, input, pointer and clipboard
  // each talk to X from threads of their own.
  platform::x11::init_threads();
  // A closed standard error (the terminal went away) must not kill the app mid-lesson.
  std::signal(SIGPIPE, SIG_IGN);
  const auto env = config::process_env();
  std::unique_ptr<SingleInstance> instance;
  // The updated program must become the running copy, so it gets the lock.
  platform::LinuxPlatform platform(env, [&instance] {
    if (instance) instance->release_for_restart();
  });
  const auto& paths = platform.paths();

  // Standard error only until this copy knows it is the running one: a second launch
  // must neither write into the running copy's main.log nor rotate it.
  auto no_color = config::read(env, config::kNoColorVar);
  auto logging = log::init(log::InitOptions{
      .filter = config::read(env, config::kLogFilterVar),
      .no_color = no_color && !no_color->empty(),
  });
  if (!logging) {
    std::fprintf(stderr, "zelbra-desktop: %s\n", logging.error().c_str());
    return 1;
  }

  // A second copy only hands its arguments to the running one; it starts no services
  // and opens no window.
  if (paths.instance_dir) {
    auto acquired = SingleInstance::acquire(*paths.instance_dir);
    if (acquired) {
      instance = std::move(acquired.value());
    } else {
      log::warn(kTarget, "single-instance lock unavailable, running without it",
                {log::field("error", acquired.error())});
    }
  }
  if (instance && !instance->is_primary()) {
    LaunchRequest request{std::vector<std::string>(argv, argv + argc), current_dir()};
    if (auto handed = instance->hand_over(request); !handed) {
      log::error(kTarget, "cannot reach the running instance", {log::field("error", handed.error())});
      return 1;
    }
    return 0;
  }

  if (paths.log_dir) {
    if (auto attached = log::attach_file(*paths.log_dir); !attached) {
      log::warn(kTarget, "file log unavailable", {log::field("error", attached.error())});
    }
  }
  log::info(kTarget, fmt::format("zelbra-desktop starting v{}", build::version()));
  platform.connect_desktop();

  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "zelbra-desktop: cannot open the display (is DISPLAY set?)\n");
    return 101;
  }
  platform::x11::install_error_handler();

  auto shell =
      std::make_unique<platform::GtkShell>(platform.opener(), page_content_security_policy(update_manifest_url(env)));
  auto created =
      Application::create(AppSettings{.env = env, .page_origins = {platform::page_source().origin}}, platform, *shell);
  if (!created) {
    log::error(kTarget, "set-up failed", {log::field("error", created.error())});
    return 1;
  }
  auto app = std::move(created).value();
  shell->set_router(app->router());
  // The desktop's start at login: to the tray, without a window.
  const bool at_login = argc == 2 && std::string_view(argv[1]) == platform::kStartedAtLoginArg;
  app->start(at_login);
  if (instance) {
    auto served = instance->serve(app->runtime().executor(),
                                  [&app](LaunchRequest request) { app->on_second_launch(request); });
    if (!served) log::warn(kTarget, "single-instance hand-over unavailable", {log::field("error", served.error())});
  }

  std::unique_ptr<TrayParts> tray;
  const int status = shell->run([&] { tray = start_tray(paths, *shell, *app); }, !at_login);
  log::info(kTarget, "zelbra-desktop exiting", {log::field("status", status)});
  app->attach_tray(nullptr);
  tray.reset();
  if (instance) instance->stop_serving();
  app->shutdown();
  shell.reset();
  app.reset();
  return status;
}
