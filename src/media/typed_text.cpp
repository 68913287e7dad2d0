/*
 * Checks a whole text before handing any of it back, so a caller gets either all its code points
 * or an error.
 */
#include "media/typed_text.hpp"

#include <fmt/format.h>

#include "util/text.hpp"

namespace zelbra::media {

Result<std::u32string> characters_to_type(std::string_view text) {
  if (!text::is_valid_utf8(text)) return fail(ErrorKind::Malformed, "text is not valid UTF-8");
  auto chars = text::decode_utf8(text);
  for (char32_t cp : chars) {
    if (cp == '\n' || cp == '\r' || cp == '\t') continue;
    // Refuses C0 controls, DEL and C1: U+0085 fails, U+00A0 passes.
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0))
      return fail(ErrorKind::Malformed, fmt::format("cannot type the control character {}", char_name(cp)));
  }
  return chars;
}

std::string char_name(char32_t cp) { return fmt::format("U+{:04X}", static_cast<std::uint32_t>(cp)); }

}  // namespace zelbra::media
