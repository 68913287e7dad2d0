// The shell's own commands: application and device information, opening links and
// the log folder. Also the table of which window may call which command.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge/command_router.hpp"
#include "platform/login_item.hpp"
#include "platform/opener.hpp"

namespace zelbra {

struct ShellCommandDeps {
  std::optional<std::filesystem::path> log_dir;  // none when the home directory is unknown
  std::string update_manifest_url;
  std::shared_ptr<platform::Opener> opener;
  std::function<std::string()> computer_name;
  std::string platform_name;
  // "x11" or "wayland" where the platform has such a choice; reported to the settings view.
  std::optional<std::string> display_server;
  // The paired device's id in lower-case hyphenated form, none before pairing.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> device_id;
  // Starting at login ("get_launch_at_login", "set_launch_at_login"); none where the
  // platform cannot.
  std::shared_ptr<platform::LoginItem> login_item;
};

void register_shell_commands(CommandRouter& router, ShellCommandDeps deps);

// The commands each window may call: the main window its own, the consent window
// its three, the overlay its one.
void register_window_permissions(CommandRouter& router);

// open_in_browser accepts only https addresses ("https://" and at least one more character).
Result<void> check_browser_url(std::string_view url);

// get_app_info's record, keys in the order the pages expect.
boost::json::value app_info(const std::optional<std::filesystem::path>& log_dir,
                            std::string_view update_manifest_url);

}  // namespace zelbra
