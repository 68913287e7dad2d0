// Facts about this computer that the back end and the pages are told.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelbra::platform {

// The platform name reported to the back end and the pages ("linux", "macos").
std::string_view platform_name();

// "x11" or "wayland" for the desktop session this process runs in; none when unknown.
std::optional<std::string> display_server();

// The computer's user-visible name: the name the user gave it, else the host name,
// else "LocalHost"; an empty name falls back to the host name, then "zelbra-desktop".
std::string computer_name();
std::string choose_computer_name(const std::optional<std::string>& chosen_name,
                                 const std::function<std::optional<std::string>()>& read_host_name);

}  // namespace zelbra::platform
