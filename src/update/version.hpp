// Release versions: MAJOR.MINOR.PATCH with an optional pre-release and build part
// ("1.4.0-beta.2+ci.7"). Ordering follows semantic versioning: a pre-release sorts
// before its release, build metadata is ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zelbra::update {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release
  std::string build;                     // without the '+', ignored in comparisons
};

// Strict: no leading "v", no leading zeros in numbers, no empty identifiers.
Result<Version> parse_version(std::string_view text);

// Negative, zero or positive as a sorts before, with or after b.
int compare_versions(const Version& a, const Version& b);

// Whether `candidate` is newer than `current`; fails naming the version that is invalid.
Result<bool> is_newer(std::string_view candidate, std::string_view current);

}  // namespace zelbra::update
