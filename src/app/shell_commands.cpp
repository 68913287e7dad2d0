/*
 * Registers the shell's bridge commands and lists which window may call which command. The
 * handlers share one ShellCommandDeps, through which they reach the opener, the login item, the
 * log directory and the device details. Failures come back as error results whose text is mostly
 * Polish, while commands with nothing to report return JSON null. Permissions are tied to commands
 * by name alone, so a renamed command has to change in both functions.
 */
#include "app/shell_commands.hpp"

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <system_error>

#include "config/build_info.hpp"
#include "logging/log.hpp"
#include "util/private_dir.hpp"

namespace zelbra {
namespace {
constexpr std::string_view kTarget = "zelbra_desktop_lib::commands";
constexpr std::string_view kLogTarget = "zelbra_desktop_lib::logging";
}  // namespace

Result<void> check_browser_url(std::string_view url) {
  if (url.size() <= 7 || !url.starts_with("https://")) return fail("dozwolone tylko https");
  return {};
}

boost::json::value app_info(const std::optional<std::filesystem::path>& log_dir,
                            std::string_view update_manifest_url) {
  boost::json::object info;
  info["name"] = build::kProductName;
  info["version"] = build::version();
  if (log_dir) {
    info["logPath"] = (*log_dir / "main.log").string();
  } else {
    // The key is present with null when there is no log directory, so pages can read it without
    // testing for it first.
    info["logPath"] = nullptr;
  }
  info["updateManifestUrl"] = update_manifest_url;
  return info;
}

void register_shell_commands(CommandRouter& router, ShellCommandDeps deps) {
  // The handlers outlive this call, so each holds a share of the deps, which are freed when the
  // last handler goes.
  auto shared = std::make_shared<ShellCommandDeps>(std::move(deps));

  router.add_sync("get_app_info", {}, [shared](const boost::json::object&) -> CommandResult {
    return app_info(shared->log_dir, shared->update_manifest_url);
  });

  router.add_sync("open_in_browser", {{"url", ArgType::String}},
                  [shared](const boost::json::object& args) -> CommandResult {
                    // get_string does not check the value's kind, so this relies on url being
                    // declared as ArgType::String in the registration above. The view points into
                    // args and is valid only during the call.
                    const std::string_view url = args.at("url").get_string();
                    // The check comes before the log line and the opener, so a refused address
                    // reaches neither.
                    if (auto ok = check_browser_url(url); !ok) return fail(ok.error());
                    log::info(kTarget, "otwieram w przeglądarce", {log::field("url", url)});
                    if (auto opened = shared->opener->open(url); !opened) return fail(opened.error());
                    return boost::json::value(nullptr);
                  });

  router.add_sync("open_log_folder", {}, [shared](const boost::json::object&) -> CommandResult {
    if (!shared->log_dir) return fail("nie znam katalogu logów");
    // The directory is created first, so the command also works before anything has been written
    // there.
    if (auto made = make_private_dir(*shared->log_dir); !made) return fail(made.error());
    log::info(kLogTarget, "otwieram katalog logów", {log::field("path", shared->log_dir->string())});
    if (auto opened = shared->opener->open(shared->log_dir->string()); !opened) return fail(opened.error());
    return boost::json::value(nullptr);
  });

  // Asynchronous because the device id has to be awaited. The arguments are taken by value, so
  // they do not depend on the caller's object while the coroutine is suspended.
  router.add_async("get_device_info", {}, [shared](boost::json::object) -> boost::asio::awaitable<CommandResult> {
    boost::json::object info;
    auto id = co_await shared->device_id();
    if (id) {
      info["deviceId"] = *id;
    } else {
      info["deviceId"] = nullptr;
    }
    info["deviceName"] = shared->computer_name();
    info["platform"] = shared->platform_name;
    info["appVersion"] = build::version();
    // Unlike deviceId, which is null when unknown, this key is left out altogether when the
    // platform has no such choice.
    if (shared->display_server) info["displayServer"] = *shared->display_server;
    co_return boost::json::value(std::move(info));
  });

  // {"available": false} where the platform cannot start the app at login.
  router.add_sync("get_launch_at_login", {}, [shared](const boost::json::object&) -> CommandResult {
    boost::json::object state;
    // There are three outcomes. Without a login item both available and enabled are false; with
    // one, available is true and enabled is what was read; if the read fails, the command returns
    // an error instead of a guessed false.
    state["available"] = shared->login_item != nullptr;
    bool enabled = false;
    if (shared->login_item) {
      auto read = shared->login_item->enabled();
      if (!read) return fail(fmt::format("Nie udało się odczytać ustawienia: {}", read.error()));
      enabled = *read;
    }
    state["enabled"] = enabled;
    return boost::json::value(std::move(state));
  });

  router.add_sync("set_launch_at_login", {{"enabled", ArgType::Bool}},
                  [shared](const boost::json::object& args) -> CommandResult {
                    if (!shared->login_item) return fail("Ten system nie pozwala uruchamiać aplikacji przy logowaniu.");
                    const bool enabled = args.at("enabled").as_bool();
                    // The success line is logged only after the platform has accepted the change.
                    if (auto set = shared->login_item->set_enabled(enabled); !set)
                      return fail(fmt::format("Nie udało się zmienić ustawienia: {}", set.error()));
                    log::info(kTarget, "start at login changed", {log::field("enabled", enabled)});
                    return boost::json::value(nullptr);
                  });

  router.add_async("set_device_name", {{"name", ArgType::String}},
                   [](boost::json::object) -> boost::asio::awaitable<CommandResult> {
                     log::info(kTarget, "set_device_name called (no-op in MVP)");
                     co_return boost::json::value(nullptr);
                   });
}

// The window labels are the same ones window_events uses, and the command names must match their
// registrations letter for letter. A new command needs an entry here as well as a handler.
void register_window_permissions(CommandRouter& router) {
  router.allow("main", {"get_current_user", "start_pkce_login", "logout", "api_get", "open_in_browser",
                        "get_app_info", "open_log_folder", "get_device_info", "set_device_name",
                        "check_for_update_now", "install_update", "get_pending_update",
                        "get_launch_at_login", "set_launch_at_login"});
  router.allow("consent", {"get_pending_consent", "grant_control", "deny_control"});
  router.allow("overlay", {"overlay_revoke"});
}

}  // namespace zelbra
