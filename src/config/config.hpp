// Configuration comes from the process environment, read at run time. A variable
// that is absent, or whose value is not valid UTF-8, yields the default; a value
// that is set is used as it stands, even when empty.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zelbra::config {

// Raw access to one environment variable; tests pass a table instead of the process's.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

EnvLookup process_env();

// The variable's value when set and valid UTF-8, else none.
std::optional<std::string> read(const EnvLookup& env, std::string_view name);
// The variable's value when set and valid UTF-8, else the default.
std::string read_or(const EnvLookup& env, std::string_view name, std::string_view fallback);

inline constexpr std::string_view kLogFilterVar = "ZELBRA_LOG";
inline constexpr std::string_view kNoColorVar = "NO_COLOR";
inline constexpr std::string_view kKeycloakUrlVar = "VITE_KEYCLOAK_URL";
inline constexpr std::string_view kKeycloakRealmVar = "VITE_KEYCLOAK_REALM";
inline constexpr std::string_view kKeycloakClientIdVar = "VITE_KEYCLOAK_CLIENT_ID";
inline constexpr std::string_view kBackendUrlVar = "VITE_BACKEND_URL";
inline constexpr std::string_view kConfigDirVar = "ZELBRA_DESKTOP_CONFIG_DIR";
// Our own addition: lets the development stack point the app at its own manifest
// (read only in builds configured with ZELBRA_DEVELOPMENT_SETTINGS).
inline constexpr std::string_view kUpdateManifestUrlVar = "ZELBRA_UPDATE_MANIFEST_URL";
// Likewise its own signing key: base64 of a minisign public-key file.
inline constexpr std::string_view kUpdatePublicKeyVar = "ZELBRA_UPDATE_PUBLIC_KEY";

inline constexpr std::string_view kDefaultRealm = "zelbra";
inline constexpr std::string_view kDefaultClientId = "zelbra-desktop";

}  // namespace zelbra::config
