// What every platform's synthesizer checks before typing a text, so that a bad character
// never leaves half the text typed.
#pragma once

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zelbra::media {

// The text's characters: valid UTF-8 with no control characters other than line breaks
// and tabs, else `ErrorKind::Malformed` naming the first bad one.
Result<std::u32string> characters_to_type(std::string_view text);

// "U+0105": how error texts name a character without quoting what was typed.
std::string char_name(char32_t cp);

}  // namespace zelbra::media
