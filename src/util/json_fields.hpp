// Field readers for outside JSON, with the error texts every reader in the app uses:
// "missing field `x`", "invalid type for `x`: expected a string" and the like.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zelbra::json {

std::string missing_field(std::string_view key);
// `expected` names the wanted type with its article: "a string", "an unsigned integer".
std::string type_error(std::string_view key, std::string_view expected);

Result<std::string> string_value(const boost::json::value& value, std::string_view key);
// The key must be present and hold a string.
Result<std::string> required_string(const boost::json::object& object, std::string_view key);
// A whole number from 0 to 2^32 - 1. Negative and too large numbers are "invalid value"
// errors; anything else that is not a whole number is the type error with `expected`.
Result<std::uint32_t> u32_value(const boost::json::value& value, std::string_view key, std::string_view expected);

}  // namespace zelbra::json
