// XDG locations stand in for the macOS Application Support and Logs folders.
#include <pwd.h>
#include <unistd.h>

#include "platform/app_paths.hpp"

namespace zelbra::platform {
namespace {

constexpr std::string_view kAppDir = "zelbra-desktop";

std::optional<std::filesystem::path> home_dir(const config::EnvLookup& env) {
  if (auto home = config::read(env, "HOME"); home && !home->empty()) return std::filesystem::path(*home);
  // No $HOME: ask the password database, as the C library's own tools do.
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir && *entry->pw_dir) {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::nullopt;
}

// An XDG base directory: the variable when set to an absolute path, else home + fallback.
std::optional<std::filesystem::path> xdg_dir(const config::EnvLookup& env, std::string_view var,
                                             std::string_view fallback) {
  if (auto value = config::read(env, var); value && !value->empty() && value->front() == '/') {
    return std::filesystem::path(*value);
  }
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / std::filesystem::path(fallback);
}

}  // namespace

AppPaths app_paths(const config::EnvLookup& env) {
  AppPaths paths;
  if (auto state = xdg_dir(env, "XDG_STATE_HOME", ".local/state")) paths.log_dir = *state / kAppDir;
  if (auto dir = config::read(env, config::kConfigDirVar)) {
    paths.config_dir = std::filesystem::path(*dir);
  } else if (auto conf = xdg_dir(env, "XDG_CONFIG_HOME", ".config")) {
    paths.config_dir = *conf / kAppDir;
  }
  if (auto conf = xdg_dir(env, "XDG_CONFIG_HOME", ".config")) paths.autostart_dir = *conf / "autostart";
  if (auto runtime = config::read(env, "XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
    paths.instance_dir = std::filesystem::path(*runtime) / kAppDir;
  } else if (auto cache = xdg_dir(env, "XDG_CACHE_HOME", ".cache")) {
    paths.instance_dir = *cache / kAppDir;
  }
  return paths;
}

}  // namespace zelbra::platform
