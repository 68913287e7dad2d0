// Settings the test command passes to tests through the environment.
#pragma once

#include <cstdlib>
#include <string>

namespace zelbra::testing {

// The variable's value, or the fallback when it is unset or empty.
inline std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace zelbra::testing
