#include "media/key_chords.hpp"

#include <array>

namespace zelbra::media {
namespace {

bool is_mac_shortcut_key(std::string_view code) {
  // The same spellings the key table reads ("KeyA", "Keya", "Digit7").
  if (code.size() == 4 && code.starts_with("Key")) {
    const char c = code[3];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  return code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9';
}

constexpr std::array<std::string_view, 12> kConsoleSwitches = {
    "Ctrl+Alt+F1", "Ctrl+Alt+F2", "Ctrl+Alt+F3", "Ctrl+Alt+F4",  "Ctrl+Alt+F5",  "Ctrl+Alt+F6",
    "Ctrl+Alt+F7", "Ctrl+Alt+F8", "Ctrl+Alt+F9", "Ctrl+Alt+F10", "Ctrl+Alt+F11", "Ctrl+Alt+F12",
};

}  // namespace

Modifiers translate_mac_shortcut(std::string_view code, const Modifiers& mods) {
  if (!mods.meta || mods.ctrl || mods.alt || !is_mac_shortcut_key(code)) return mods;
  return Modifiers{true, mods.shift, false, false};
}

std::optional<std::string_view> blocked_chord(const Modifiers& held, const Key& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) {
    const bool ctrl_alt = held.ctrl && held.alt;
    if (!ctrl_alt) return std::nullopt;
    // Whatever else is held: Shift or Super do not stop the X server's own actions.
    if (*named >= NamedKey::F1 && *named <= NamedKey::F12) {
      return kConsoleSwitches[static_cast<std::size_t>(*named) - static_cast<std::size_t>(NamedKey::F1)];
    }
    switch (*named) {
      case NamedKey::Backspace: return "Ctrl+Alt+Backspace";  // terminates the X server where enabled
      case NamedKey::Delete: return "Ctrl+Alt+Delete";        // log-out dialog that logs out by itself
      // Shut down and restart without asking (KDE Plasma).
      case NamedKey::PageUp: return held.shift ? std::optional<std::string_view>("Ctrl+Alt+Shift+PageUp") : std::nullopt;
      case NamedKey::PageDown:
        return held.shift ? std::optional<std::string_view>("Ctrl+Alt+Shift+PageDown") : std::nullopt;
      default: return std::nullopt;
    }
  }
  // Locks the screen: only the student's password opens it again. Ctrl+Alt+L is
  // left alone: editors use it (reformat code), and a teacher may need that.
  const char32_t character = std::get<char32_t>(key);
  if (held.meta && (character == U'l' || character == U'L')) return "Super+L";
  return std::nullopt;
}

}  // namespace zelbra::media
