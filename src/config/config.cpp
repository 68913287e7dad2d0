/*
 * Reads settings through a replaceable lookup: process_env supplies raw values, read drops those
 * that are not valid UTF-8, and read_or turns either kind of absence into the fallback.
 */
#include "config/config.hpp"

#include <cstdlib>

#include "util/text.hpp"

namespace zelbra::config {

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not guarantee.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> read(const EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !text::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::string read_or(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  auto value = read(env, name);
  return value ? std::move(*value) : std::string(fallback);
}

}  // namespace zelbra::config
