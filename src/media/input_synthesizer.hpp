// The platform's synthetic mouse and keyboard. It only performs single actions; the
// rules for the controller's messages (mapping fractions to pixels, the key table,
// which modifiers are held, wheel remainders, dropped-event counts, the paste
// fallback, releasing what the controller left held) sit above it and are the same on
// every platform.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <variant>

#include "media/geometry.hpp"
#include "util/result.hpp"

namespace zelbra::media {

enum class MouseButton { Left, Middle, Right };

enum class ScrollAxis { Vertical, Horizontal };

// Keys named independently of any layout or key-code table. Modifiers are keys too.
enum class NamedKey {
  Return, Tab, Space, Backspace, Escape, Delete,
  Home, End, PageUp, PageDown, ArrowLeft, ArrowRight, ArrowDown, ArrowUp,
  CapsLock, Shift, Control, Alt, Meta,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
};

// A named key, or the key that types this character (a Unicode code point) on the
// current keyboard layout.
using Key = std::variant<NamedKey, char32_t>;

// Contract:
// - Created through the platform factory. Creation fails with a reason when input
//   cannot be synthesised here (no display, no XTest extension, no permission), with
//   `ErrorKind::Unavailable`; the caller may simply try again later, since a permission
//   can be granted while the app runs.
// - Every call blocks (a round trip to the display server or longer, for typing), so
//   callers keep them off the io thread, on the blocking pool, and make one call at a
//   time. Failures carry the platform's reason only; callers add their own words.
// - Destroying it releases every key and button it still holds down.
class InputSynthesizer {
 public:
  virtual ~InputSynthesizer() = default;

  // Moves the pointer to this point of the captured display.
  virtual Result<void> move_pointer(PixelPoint point) = 0;
  virtual Result<void> press_button(MouseButton button) = 0;
  virtual Result<void> release_button(MouseButton button) = 0;
  // Whole wheel steps at the pointer: positive is down (content moves up) or right.
  virtual Result<void> scroll(ScrollAxis axis, std::int32_t steps) = 0;
  // Fails when no key of the current layout produces the character.
  virtual Result<void> press_key(const Key& key) = 0;
  virtual Result<void> release_key(const Key& key) = 0;
  // Types UTF-8 text as characters, whatever the layout; empty text does nothing.
  // Control characters other than line breaks and tabs are refused (callers strip
  // them). Once `stop` is requested it stops between characters and wakes from any
  // wait at once, failing with `ErrorKind::Cancelled`; what was typed stays typed.
  virtual Result<void> type_text(std::string_view text, std::stop_token stop) = 0;
  Result<void> type_text(std::string_view text) { return type_text(text, std::stop_token{}); }
  // Sends the desktop's paste shortcut (Ctrl+V on Linux), pasting what the clipboard
  // holds. The caller writes the text through `Clipboard` first and releases the
  // modifiers it holds.
  virtual Result<void> paste() = 0;
  // Releases every key and button this synthesizer holds down (modifiers included)
  // and forgets them: the end of remote control leaves nothing pressed.
  virtual Result<void> release_all() = 0;
};

}  // namespace zelbra::media
