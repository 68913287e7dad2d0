// What an installed program says about itself: "<program> --version" prints
// "zelbra-desktop <version>" and exits, before it opens a display, a log or a lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zelbra::update {

// The line "--version" prints, without the line break.
std::string version_line(std::string_view version);

// Runs `program --version` (no input, at most `limit`) and answers its standard output
// without trailing line breaks. Fails when it cannot start, outlives the limit, prints
// more than a few kilobytes or exits with another status than 0.
Result<std::string> query_program_version(const std::filesystem::path& program,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace zelbra::update
