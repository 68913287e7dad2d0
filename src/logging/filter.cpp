/*
 * Turns a comma-separated directive string into a list of target and level pairs, then judges a
 * record by the one directive that fits its target best. parse does the checking, and a single bad
 * item rejects the whole string, so enabled works on a list that needs no error handling. Levels
 * compare as integers, where a higher number is more verbose.
 */
#include <algorithm>
#include <cctype>

#include "logging/log.hpp"

namespace zelbra::log {
namespace {

// The cast matters: std::isspace is undefined for negative values, which UTF-8 bytes become where
// char is signed.
bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The highest level a directive lets through; 0 for "off".
std::optional<int> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, int> kLevels[] = {
      {"off", 0},
      {"error", static_cast<int>(Level::Error)},
      {"warn", static_cast<int>(Level::Warn)},
      {"info", static_cast<int>(Level::Info)},
      {"debug", static_cast<int>(Level::Debug)},
      {"trace", static_cast<int>(Level::Trace)},
  };
  for (const auto& [name, value] : kLevels) {
    if (iequals(word, name)) return value;
  }
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::none_of(target.begin(), target.end(), [](char c) {
    return is_space(c) || c == '=' || c == ',';
  });
}

// "a::b" is covered by "a" and by "a::b", but not by "a::bc" or "ab".
bool covers(std::string_view directive_target, std::string_view target) {
  if (directive_target.empty()) return true;
  if (!target.starts_with(directive_target)) return false;
  const std::string_view rest = target.substr(directive_target.size());
  return rest.empty() || rest.starts_with("::");
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  // Empty items are skipped, so "warn,,a=off" yields two directives. Without a comma, find gives
  // npos and substr takes the rest.
  while (true) {
    const std::size_t comma = directives.find(',');
    const std::string_view item = trim(directives.substr(0, comma));
    if (!item.empty()) {
      // The split is at the first '=', so "a=b=warn" fails because "b=warn" is not a level.
      const std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level(item);
        if (!level) return std::nullopt;
        filter.directives_.push_back(Directive{std::string(), *level});
      } else {
        const std::string_view target = trim(item.substr(0, eq));
        const auto level = parse_level(trim(item.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        filter.directives_.push_back(Directive{std::string(target), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // A value with nothing in it ("", " ", ",") is a mistake, not a request for silence;
  // "off" says that.
  if (filter.directives_.empty()) return std::nullopt;
  return filter;
}

Filter Filter::default_filter() {
  // Parsed once and then copied out. kDefaultFilter must stay parseable, since the result is
  // dereferenced unchecked.
  static const Filter filter = *parse(kDefaultFilter);
  return filter;
}

// Matching targets are all prefixes of the same string, so the longest is the most specific. With
// "info,a=debug,a::b=off", a record for "a::b::c" takes "a::b", whose 0 is below even Error (1).
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (!covers(d.target, target)) continue;
    // ">=" so that a later directive for the same target overrides an earlier one.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && static_cast<int>(level) <= best->max_level;
}

}  // namespace zelbra::log
