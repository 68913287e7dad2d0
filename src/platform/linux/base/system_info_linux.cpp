/*
 * Reports the session's display server and a name for this computer. The name is taken from
 * /etc/machine-info, then from gethostname, then from fixed text; the host name reader is passed
 * as a function, so a non-empty chosen name never calls it.
 */
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>
#include <fstream>
#include <functional>
#include <optional>

#include "platform/system_info.hpp"

namespace zelbra::platform {

std::string_view platform_name() { return "linux"; }

namespace {

// PRETTY_HOSTNAME="Ola's laptop" in /etc/machine-info: the name the user chose.
std::optional<std::string> pretty_hostname() {
  std::ifstream in("/etc/machine-info");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    // The size check keeps a lone quote from counting as a pair; escapes inside the quotes stay as
    // written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

std::optional<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so even a truncated name is terminated.
  if (::gethostname(name, sizeof(name) - 1) != 0) return std::nullopt;
  return std::string(name);
}

}  // namespace

std::optional<std::string> display_server() {
  const char* session = std::getenv("XDG_SESSION_TYPE");
  if (session && (std::string_view(session) == "x11" || std::string_view(session) == "wayland")) return session;
  // Other session types, such as "tty", end up here. Wayland goes first because Xwayland sets
  // DISPLAY too.
  if (const char* wayland = std::getenv("WAYLAND_DISPLAY"); wayland && *wayland) return "wayland";
  if (const char* x11 = std::getenv("DISPLAY"); x11 && *x11) return "x11";
  return std::nullopt;
}

std::string computer_name() { return choose_computer_name(pretty_hostname(), host_name); }

std::string choose_computer_name(const std::optional<std::string>& chosen_name,
                                 const std::function<std::optional<std::string>()>& read_host_name) {
  std::string name;
  if (chosen_name) {
    name = *chosen_name;
  } else if (auto host = read_host_name()) {
    name = *host;
  } else {
    name = "LocalHost";
  }
  // PRETTY_HOSTNAME="" gives an empty name, so the host name gets its turn below.
  if (!name.empty()) return name;
  auto host = read_host_name();
  return host && !host->empty() ? *host : std::string("zelbra-desktop");
}

}  // namespace zelbra::platform
