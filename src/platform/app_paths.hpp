// Where the application keeps its files on this platform.
#pragma once

#include <filesystem>
#include <optional>

#include "config/config.hpp"

namespace zelbra::platform {

struct AppPaths {
  std::optional<std::filesystem::path> log_dir;      // none when the home directory is unknown
  std::optional<std::filesystem::path> config_dir;   // device id, last user
  std::optional<std::filesystem::path> instance_dir; // single-instance lock and socket
  std::optional<std::filesystem::path> autostart_dir; // what the desktop starts at login
};

AppPaths app_paths(const config::EnvLookup& env);

}  // namespace zelbra::platform
