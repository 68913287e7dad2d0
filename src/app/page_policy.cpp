/*
 * Chooses where update settings are read from and builds the Content-Security-Policy for the app's
 * pages. fetchable_origin reduces the manifest address to a bare origin, and
 * page_content_security_policy adds that origin to connect-src. The policy is assembled by plain
 * concatenation, so the checks on the URL must come before its text is used.
 */
#include "app/page_policy.hpp"

#include <boost/url/parse.hpp>

#include "config/build_info.hpp"

namespace zelbra {
namespace {

// Percent signs, semicolons, spaces and quotes fail here, so a host name cannot begin a new
// directive or source in the policy text.
bool is_plain_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::string update_setting(const config::EnvLookup& env, std::string_view var, std::string_view build_value,
                           bool development_build) {
  return development_build ? config::read_or(env, var, build_value) : std::string(build_value);
}

std::string update_manifest_url(const config::EnvLookup& env) {
  return update_setting(env, config::kUpdateManifestUrlVar, build::kUpdateManifestUrl, build::kDevelopmentSettings);
}

std::string update_public_key(const config::EnvLookup& env) {
  return update_setting(env, config::kUpdatePublicKeyVar, build::kUpdatePublicKey, build::kDevelopmentSettings);
}

std::optional<std::string> fetchable_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  const auto scheme = parsed->scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) return std::nullopt;
  if (parsed->has_userinfo()) return std::nullopt;
  std::string host;
  switch (parsed->host_type()) {
    case boost::urls::host_type::name:
      host = parsed->encoded_host();
      if (host.empty()) return std::nullopt;
      for (char c : host) {
        if (!is_plain_host_char(c)) return std::nullopt;
      }
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      host = parsed->encoded_host();  // IPv6 keeps its brackets
      break;
    default:
      // Reached when the URL has no host or uses the IPvFuture form.
      return std::nullopt;
  }
  std::string origin = std::string(parsed->scheme()) + "://" + host;
  if (parsed->has_port()) {
    const auto port = parsed->port();
    // A colon with no digits after it still counts as having a port, and the URL is refused.
    if (port.empty()) return std::nullopt;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    origin += ":" + std::string(port);
  }
  // The host Example.COM with port 8443 becomes example.com:8443 behind its scheme. Path, query
  // and fragment never enter the result.
  for (char& c : origin) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return origin;
}

std::string page_content_security_policy(std::string_view update_manifest_url) {
  std::string connect = "'self'";
  // Without a usable origin the pages can still connect to 'self'.
  if (auto origin = fetchable_origin(update_manifest_url)) connect += " " + *origin;
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
         "connect-src " + connect + "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'";
}

}  // namespace zelbra
