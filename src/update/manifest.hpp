// The release manifest the update server publishes:
//   {"version": "0.1.19", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../zelbra-0.1.19.tar.gz",
//                                   "signature": "<base64 of the .minisig text>"}}}
// "notes" and "pub_date" may be absent; everything present must have its type.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zelbra::update {

struct Release {
  std::string version;  // a valid version (see version.hpp)
  std::string notes;
  std::string pub_date;
  std::string url;        // http or https
  std::string signature;  // the .minisig text, decoded
};

// The release for one platform ("linux-x86_64"). Errors name the offending field.
Result<Release> parse_manifest(std::string_view body, std::string_view platform_key);

}  // namespace zelbra::update
