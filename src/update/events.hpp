// A newer release was found and kept as the pending update.
#pragma once

#include <string>

namespace zelbra::update {

struct UpdateAvailable {
  std::string version;
};

}  // namespace zelbra::update
