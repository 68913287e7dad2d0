/*
 * Turns a manifest body into the release for one platform, checking field by field and stopping at
 * the first that is wrong. Version, notes and date come from the root object, address and
 * signature from the platform's own entry. The signature is only decoded here, not checked against
 * any download.
 */
#include "update/manifest.hpp"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "update/minisign.hpp"
#include "update/version.hpp"
#include "util/strict_json.hpp"

namespace zelbra::update {
namespace {

// An absent optional field becomes an empty string, so callers cannot tell it from a present "". A
// JSON null counts as present and fails as a non-string. `where` is appended directly to the field
// name in errors, so it is empty or starts with a space.
Result<std::string> string_field(const boost::json::object& object, std::string_view key, bool required,
                                 std::string_view where) {
  const auto* value = object.if_contains(key);
  if (!value) {
    if (required) return fail(fmt::format("invalid update manifest: missing \"{}\"{}", key, where));
    return std::string();
  }
  if (!value->is_string()) return fail(fmt::format("invalid update manifest: \"{}\"{} must be a string", key, where));
  return std::string(value->get_string());
}

}  // namespace

Result<Release> parse_manifest(std::string_view body, std::string_view platform_key) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return fail("invalid update manifest: " + parsed.error());
  const auto* root = parsed->if_object();
  if (!root) return fail("invalid update manifest: expected a JSON object");

  Release release;
  auto version = string_field(*root, "version", true, "");
  if (!version) return fail(version.error());
  if (auto valid = parse_version(*version); !valid) return fail("invalid update manifest: " + valid.error());
  release.version = std::move(*version);
  auto notes = string_field(*root, "notes", false, "");
  if (!notes) return fail(notes.error());
  release.notes = std::move(*notes);
  auto pub_date = string_field(*root, "pub_date", false, "");
  if (!pub_date) return fail(pub_date.error());
  release.pub_date = std::move(*pub_date);

  const auto* platforms = root->if_contains("platforms");
  if (!platforms) return fail("invalid update manifest: missing \"platforms\"");
  if (!platforms->is_object()) return fail("invalid update manifest: \"platforms\" must be an object");
  // Only the requested platform is looked up; a malformed entry for another one goes unnoticed and
  // does not block this release.
  const auto* entry = platforms->get_object().if_contains(platform_key);
  if (!entry) return fail(fmt::format("update manifest has no release for platform {}", platform_key));
  if (!entry->is_object()) return fail(fmt::format("invalid update manifest: platform {} must be an object", platform_key));
  const auto where = fmt::format(" for platform {}", platform_key);

  auto url = string_field(entry->get_object(), "url", true, where);
  if (!url) return fail(url.error());
  // Takes a complete address only: a relative one, or one with a "#" fragment, does not parse.
  auto parsed_url = boost::urls::parse_absolute_uri(*url);
  if (!parsed_url || (parsed_url->scheme() != "https" && parsed_url->scheme() != "http") ||
      parsed_url->encoded_host().empty()) {
    return fail(fmt::format("invalid update manifest: \"url\"{} is not an http(s) address", where));
  }
  // parsed_url is a view into this string, so the move has to follow its last use.
  release.url = std::move(*url);

  auto signature = string_field(entry->get_object(), "signature", true, where);
  if (!signature) return fail(signature.error());
  // The decoded text has base64 lines of its own, which are left for the signature check. An empty
  // field decodes without error to nothing, hence the separate test for empty.
  auto decoded = decode_base64(*signature);
  if (!decoded || decoded->empty()) {
    return fail(fmt::format("invalid update manifest: \"signature\"{} is not base64 text", where));
  }
  release.signature = std::move(*decoded);
  return release;
}

}  // namespace zelbra::update
