// The file half of the process-wide sink, attached once the process knows it is the
// running copy: a second launch must neither write into the running copy's main.log
// nor rotate it.
#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace zelbra::log {

// Adds "main.log" in `log_dir` to the installed sink, both created private (0700 and
// 0600), prints its path on standard error and answers it. Fails when no sink is
// installed, a file is already attached or the folder or file cannot be made.
Result<std::filesystem::path> attach_file(const std::filesystem::path& log_dir);

}  // namespace zelbra::log
