// What the app's own pages may load and reach, for the window shell to serve them with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace zelbra {

// An update setting: the environment variable `var` in a build configured for
// development (ZELBRA_DEVELOPMENT_SETTINGS), else the build's value alone. A release
// build never lets its environment choose where updates come from or who signs them.
std::string update_setting(const config::EnvLookup& env, std::string_view var, std::string_view build_value,
                           bool development_build);
// The update manifest's address and the signing key, as above for this build.
std::string update_manifest_url(const config::EnvLookup& env);
std::string update_public_key(const config::EnvLookup& env);

// scheme://host[:port] of an http or https URL whose host is a plain DNS name or an IP
// address; none for anything else, so nothing from the URL can add to a policy.
std::optional<std::string> fetchable_origin(std::string_view url);

// The Content-Security-Policy of every page. Pages fetch nothing but the update
// manifest (for the release notes); everything else goes through the bridge.
std::string page_content_security_policy(std::string_view update_manifest_url);

}  // namespace zelbra
