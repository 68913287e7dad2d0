// The application's version number.
#pragma once

#include <string_view>

namespace zelbra::build {

// Defined in a generated source of its own rather than as a header constant, so the
// update tests can link a second copy of the program that reports the next version
// without compiling the rest twice.
std::string_view version();

}  // namespace zelbra::build
