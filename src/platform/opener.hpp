// Hands a URL or a folder to the desktop's default handler (the browser, the file
// manager). The target is passed as one argument, never through a shell.
#pragma once

#include <string_view>

#include "util/result.hpp"

namespace zelbra::platform {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the handler and returns without waiting for it; fails with the reason
  // when it cannot be started.
  virtual Result<void> open(std::string_view target) = 0;
};

}  // namespace zelbra::platform
