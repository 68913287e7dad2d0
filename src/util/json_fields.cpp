/*
 * Reads typed values out of parsed JSON and words the errors the same way for each reader.
 * required_string only looks up the key and leaves the type check to string_value, so a key
 * holding null is a type error, not a missing field.
 */
#include "util/json_fields.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

namespace zelbra::json {

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string type_error(std::string_view key, std::string_view expected) {
  return fmt::format("invalid type for `{}`: expected {}", key, expected);
}

Result<std::string> string_value(const boost::json::value& value, std::string_view key) {
  if (!value.is_string()) return fail(type_error(key, "a string"));
  return std::string(value.get_string());
}

Result<std::string> required_string(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (value == nullptr) return fail(missing_field(key));
  return string_value(*value, key);
}

Result<std::uint32_t> u32_value(const boost::json::value& value, std::string_view key, std::string_view expected) {
  // Boost.JSON stores a whole number as int64 or uint64, so both are brought to one unsigned type
  // before the range check.
  std::optional<std::uint64_t> number;
  if (value.is_uint64()) number = value.get_uint64();
  if (value.is_int64()) {
    if (value.get_int64() < 0) return fail(fmt::format("invalid value for `{}`: negative", key));
    number = static_cast<std::uint64_t>(value.get_int64());
  }
  // Still empty for a double, so 5.0 is refused although its value is whole.
  if (!number) return fail(type_error(key, expected));
  if (*number > std::numeric_limits<std::uint32_t>::max()) {
    return fail(fmt::format("invalid value for `{}`: out of range for u32", key));
  }
  return static_cast<std::uint32_t>(*number);
}

}  // namespace zelbra::json
