#include <unistd.h>

#include <climits>
#include <fstream>

#include "platform/system_info.hpp"

namespace zelbra::platform {

std::string_view platform_name() { return "linux"; }

namespace {

// PRETTY_HOSTNAME="Ola's laptop" in /etc/machine-info: the name the user chose.
std::string pretty_hostname() {
  std::ifstream in("/etc/machine-info");
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    if (!line.starts_with(key)) continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

}  // namespace

std::string computer_name() {
  if (auto pretty = pretty_hostname(); !pretty.empty()) return pretty;
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) == 0 && name[0] != '\0') return name;
  return "linux";
}

}  // namespace zelbra::platform
