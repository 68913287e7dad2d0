// Facts about this computer that the back end and the pages are told.
#pragma once

#include <string>
#include <string_view>

namespace zelbra::platform {

// The platform name reported to the back end and the pages ("linux", "macos").
std::string_view platform_name();

// The computer's user-visible name.
std::string computer_name();

}  // namespace zelbra::platform
