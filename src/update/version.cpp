/*
 * Turns version text into a Version and puts two of them in order. parse_version peels the text
 * from the back: the build part goes first, then the pre-release, and what remains must be three
 * numbers. compare_versions relies on the checks made there, because it compares numeric
 * identifiers as text and by length. is_newer joins the two steps and passes on a parse error
 * instead of an order.
 */
#include "update/version.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "util/text.hpp"

namespace zelbra::update {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Keeps empty parts: "a..b" gives "a", "" and "b", and empty text gives one empty part. That is
// how the callers notice stray dots. The parts are views into the text behind `s`, so they must
// not outlive it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return fail(fmt::format("{} is not a number", what));
  if (s.size() > 1 && s.front() == '0') return fail(fmt::format("{} has a leading zero", what));
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Only digits get this far, so what can still fail is overflow: 18446744073709551616 is one more
  // than fits.
  if (ec != std::errc() || end != s.data() + s.size()) return fail(fmt::format("{} is too large", what));
  return value;
}

int compare_identifiers(std::string_view a, std::string_view b) {
  const bool a_num = is_digits(a);
  const bool b_num = is_digits(b);
  if (a_num && b_num) {
    // Validated without leading zeros, so the longer one is the larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // At equal length the order of the text is the order of the numbers, "12" before "19". Nothing
    // is converted, so an identifier may have more digits than 64 bits can hold.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (a_num != b_num) return a_num ? -1 : 1;  // numeric identifiers sort first
  const int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

}  // namespace

Result<Version> parse_version(std::string_view text) {
  auto invalid = [text](std::string_view why) {
    // The text comes from the manifest: quoted, but never more than a version's worth.
    return fail(fmt::format("invalid version \"{}\": {}", text::cut(text, 64), why));
  };
  if (text.empty()) return invalid("empty");
  std::string_view rest = text;
  Version version;
  // The '+' has to be found before the '-', as build metadata may contain dashes: "1.4.0+ci-7" has
  // no pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const auto build = rest.substr(plus + 1);
    for (auto part : split(build, '.')) {
      if (!is_identifier(part)) return invalid("bad build metadata");
    }
    version.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates; later ones belong to the identifiers, so "1.4.0-rc-1" has the
  // single identifier "rc-1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto part : split(rest.substr(dash + 1), '.')) {
      if (!is_identifier(part)) return invalid("bad pre-release identifier");
      if (is_digits(part) && part.size() > 1 && part.front() == '0') {
        return invalid("pre-release number with a leading zero");
      }
      version.pre_release.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const auto core = split(rest, '.');
  if (core.size() != 3) return invalid("expected MAJOR.MINOR.PATCH");
  auto major = parse_number(core[0], "major");
  if (!major) return invalid(major.error());
  auto minor = parse_number(core[1], "minor");
  if (!minor) return invalid(minor.error());
  auto patch = parse_number(core[2], "patch");
  if (!patch) return invalid(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_versions(const Version& a, const Version& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  const auto n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (const int c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // All shared identifiers are equal here, so the longer list sorts later: "beta" before "beta.2".
  if (a.pre_release.size() != b.pre_release.size()) return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
  return 0;
}

// The candidate is parsed first, so its error wins when both are invalid. Versions that differ
// only in build metadata give false.
Result<bool> is_newer(std::string_view candidate, std::string_view current) {
  auto a = parse_version(candidate);
  if (!a) return fail(a.error());
  auto b = parse_version(current);
  if (!b) return fail(b.error());
  return compare_versions(*a, *b) > 0;
}

}  // namespace zelbra::update
