// Directories only this user may enter: the single-instance lock's and the logs'.
#pragma once

#include <filesystem>

#include "util/result.hpp"

namespace zelbra {

// Creates `dir` (its last component with mode 0700, missing parents as usual) or
// tightens an existing one to 0700. Fails when it is not a directory owned by this
// user or cannot be made private.
Result<void> make_private_dir(const std::filesystem::path& dir);

}  // namespace zelbra
