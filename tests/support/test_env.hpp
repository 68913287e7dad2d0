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

// Why the end-to-end tests cannot run here, or empty when they can: they need the
// Keycloak the test command starts and its throwaway keyring session.
inline std::string e2e_skip_reason() {
  if (env_or("KEYCLOAK_URL", "").empty()) return "KEYCLOAK_URL not set: run through scripts/test.sh";
  if (env_or("ZELBRA_KEYRING_TEST_SESSION", "") != "1") return "needs the throwaway keyring session";
  return {};
}

}  // namespace zelbra::testing
