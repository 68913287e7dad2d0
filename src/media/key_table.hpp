// Which key a controller's web `code` value presses. Exact, case-sensitive matches;
// everything else is unknown. Shifted symbols and capitals come from the Shift
// modifier the message carries, never from this table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "media/input_synthesizer.hpp"

namespace zelbra::media {

// "Enter" → Return, "KeyA"/"Keya" → 'a', "Digit1" → '1', "F07" → F7, "F13" → none.
std::optional<Key> key_for_code(std::string_view code);

// For logs and error texts: "Shift", "F7", "'a'".
std::string key_name(const Key& key);

}  // namespace zelbra::media
