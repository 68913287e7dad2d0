// What the app's own pages may load and reach, for the window shell to serve them with.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace zelbra {

// The update manifest's address: the setting, else the build's default.
std::string update_manifest_url(const config::EnvLookup& env);

// scheme://host[:port] of an http or https URL whose host is a plain DNS name or an IP
// address; none for anything else, so nothing from the URL can add to a policy.
std::optional<std::string> fetchable_origin(std::string_view url);

// The Content-Security-Policy of every page. Pages fetch nothing but the update
// manifest (for the release notes); everything else goes through the bridge.
std::string page_content_security_policy(std::string_view update_manifest_url);

}  // namespace zelbra
