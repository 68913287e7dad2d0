// Strict JSON reading for outside input. Boost.JSON on its own lets a repeated key
// silently overwrite the earlier one; a message with two "type" keys must not be read
// as whichever came last, so a repeated key in any object is an error here.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zelbra::json {

// Exactly one JSON value, white space around it allowed. Errors name the problem
// ("duplicate field `x`", "trailing characters", the parser's own message).
Result<boost::json::value> parse_strict(std::string_view text);

// Compact JSON text; object keys keep their insertion order.
std::string serialize(const boost::json::value& value);

}  // namespace zelbra::json
