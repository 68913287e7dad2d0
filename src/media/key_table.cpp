/*
 * Turns the controller's key code string into the key to press, and a key back into text for logs.
 * A lookup tries the named keys, the symbols, the letters, the digits and last the function keys;
 * the first match wins and a string that matches none gives nullopt. Characters come out
 * unshifted, so capitals and shifted symbols depend on Shift being pressed as a key of its own.
 */
#include "media/key_table.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <utility>

namespace zelbra::media {
namespace {

// Left and right variants share one NamedKey, so the side is lost: ShiftLeft and ShiftRight both
// press Shift.
constexpr std::array<std::pair<std::string_view, NamedKey>, 26> kNamedKeys = {{
    {"Enter", NamedKey::Return},         {"NumpadEnter", NamedKey::Return}, {"Tab", NamedKey::Tab},
    {"Space", NamedKey::Space},          {"Backspace", NamedKey::Backspace}, {"Escape", NamedKey::Escape},
    {"Delete", NamedKey::Delete},        {"Home", NamedKey::Home},           {"End", NamedKey::End},
    {"PageUp", NamedKey::PageUp},        {"PageDown", NamedKey::PageDown},   {"ArrowLeft", NamedKey::ArrowLeft},
    {"ArrowRight", NamedKey::ArrowRight}, {"ArrowDown", NamedKey::ArrowDown}, {"ArrowUp", NamedKey::ArrowUp},
    {"CapsLock", NamedKey::CapsLock},    {"ShiftLeft", NamedKey::Shift},     {"ShiftRight", NamedKey::Shift},
    {"ControlLeft", NamedKey::Control},  {"ControlRight", NamedKey::Control}, {"AltLeft", NamedKey::Alt},
    {"AltRight", NamedKey::Alt},         {"MetaLeft", NamedKey::Meta},       {"MetaRight", NamedKey::Meta},
    {"OSLeft", NamedKey::Meta},          {"OSRight", NamedKey::Meta},
}};

// Keypad operators become plain characters, so NumpadSubtract and Minus both give '-'.
constexpr std::array<std::pair<std::string_view, char32_t>, 16> kSymbolKeys = {{
    {"NumpadAdd", U'+'}, {"NumpadSubtract", U'-'}, {"NumpadMultiply", U'*'}, {"NumpadDivide", U'/'},
    {"NumpadDecimal", U'.'}, {"Minus", U'-'}, {"Equal", U'='}, {"BracketLeft", U'['},
    {"BracketRight", U']'}, {"Backslash", U'\\'}, {"Semicolon", U';'}, {"Quote", U'\''},
    {"Backquote", U'`'}, {"Comma", U','}, {"Period", U'.'}, {"Slash", U'/'},
}};

// Indexed by the enumerator's value in key_name, so the order must follow NamedKey exactly; a key
// added there needs its name at the same position here.
constexpr std::array<std::string_view, 31> kNamedKeyNames = {
    "Return", "Tab", "Space", "Backspace", "Escape", "Delete", "Home", "End", "PageUp", "PageDown", "ArrowLeft",
    "ArrowRight", "ArrowDown", "ArrowUp", "CapsLock", "Shift", "Control", "Alt", "Meta", "F1", "F2", "F3", "F4",
    "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "F" and a decimal number from 1 to 12, read the way an unsigned integer parser reads
// it: an optional leading "+", then digits, leading zeros allowed.
std::optional<Key> function_key(std::string_view code) {
  if (!code.starts_with('F')) return std::nullopt;
  std::string_view number = code.substr(1);
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  for (const char c : number) {
    if (!is_digit(c)) return std::nullopt;
  }
  while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
  // With leading zeros gone, three or more digits exceed 12 anyway; stopping here also keeps a
  // very long number out of the arithmetic below.
  if (number.size() > 2) return std::nullopt;
  const int value = number.size() == 1 ? number[0] - '0' : (number[0] - '0') * 10 + (number[1] - '0');
  if (value < 1 || value > 12) return std::nullopt;
  // Relies on F1 to F12 being consecutive enumerators: "F07" is stripped to "7", and F1 + 7 - 1 is
  // F7.
  return Key(static_cast<NamedKey>(static_cast<int>(NamedKey::F1) + value - 1));
}

// "Digit7" or "Numpad7": the prefix and exactly one digit.
std::optional<Key> digit_key(std::string_view code, std::string_view prefix) {
  // The exact length keeps "Digit12" out, as well as longer keypad names such as "NumpadEnter".
  if (code.size() != prefix.size() + 1 || !code.starts_with(prefix)) return std::nullopt;
  const char digit = code.back();
  if (!is_digit(digit)) return std::nullopt;
  return Key(static_cast<char32_t>(digit));
}

}  // namespace

std::optional<Key> key_for_code(std::string_view code) {
  for (const auto& [name, key] : kNamedKeys) {
    if (name == code) return Key(key);
  }
  for (const auto& [name, character] : kSymbolKeys) {
    if (name == code) return Key(character);
  }
  if (code.size() == 4 && code.starts_with("Key")) {
    const char letter = code[3];
    if (letter >= 'a' && letter <= 'z') return Key(static_cast<char32_t>(letter));
    // Capitals fold to lower case, so "KeyA" and "Keya" press the same key.
    if (letter >= 'A' && letter <= 'Z') return Key(static_cast<char32_t>(letter - 'A' + 'a'));
    return std::nullopt;
  }
  if (auto key = digit_key(code, "Digit")) return key;
  if (auto key = digit_key(code, "Numpad")) return key;
  return function_key(code);
}

std::string key_name(const Key& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) {
    const auto index = static_cast<std::size_t>(*named);
    // The range check covers an enum value that has no name in the table.
    return index < kNamedKeyNames.size() ? std::string(kNamedKeyNames[index]) : "?";
  }
  const char32_t character = std::get<char32_t>(key);
  // Printable ASCII is quoted as it is; the rest becomes hex of at least four digits, so a line
  // feed shows as U+000A and cannot break a log line.
  if (character >= 0x20 && character < 0x7F) return fmt::format("'{}'", static_cast<char>(character));
  return fmt::format("U+{:04X}", static_cast<std::uint32_t>(character));
}

}  // namespace zelbra::media
