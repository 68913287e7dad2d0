// Starting the freshly installed program in place of the running one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "util/result.hpp"

namespace zelbra::platform {

class Restarter {
 public:
  virtual ~Restarter() = default;
  // Replaces the running process with `program`, passing it this process's
  // arguments. Returns only on failure.
  virtual Result<void> restart(const std::filesystem::path& program) = 0;
};

// The running program's own path.
Result<std::filesystem::path> running_executable();

// The key of this build's entry in the release manifest, e.g. "linux-x86_64".
std::string update_platform_key();

}  // namespace zelbra::platform
