#include "media/key_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelbra::media {
namespace {

TEST(KeyTable, Codes) {
  struct Case {
    std::string code;
    std::string key;  // key_name of the mapped key, or "none"
  };
  const std::vector<Case> cases = {
      {"Enter", "Return"}, {"NumpadEnter", "Return"}, {"Tab", "Tab"}, {"Space", "Space"},
      {"Backspace", "Backspace"}, {"Escape", "Escape"}, {"Delete", "Delete"}, {"Home", "Home"},
      {"End", "End"}, {"PageUp", "PageUp"}, {"PageDown", "PageDown"}, {"ArrowLeft", "ArrowLeft"},
      {"ArrowRight", "ArrowRight"}, {"ArrowDown", "ArrowDown"}, {"ArrowUp", "ArrowUp"}, {"CapsLock", "CapsLock"},
      {"ShiftLeft", "Shift"}, {"ShiftRight", "Shift"}, {"ControlLeft", "Control"}, {"ControlRight", "Control"},
      {"AltLeft", "Alt"}, {"AltRight", "Alt"}, {"MetaLeft", "Meta"}, {"MetaRight", "Meta"},
      {"OSLeft", "Meta"}, {"OSRight", "Meta"},
      {"F1", "F1"}, {"F12", "F12"}, {"F07", "F7"}, {"F+7", "F7"}, {"F+0012", "F12"}, {"F0000000000000000000000001", "F1"},
      {"F13", "none"}, {"F0", "none"}, {"F", "none"}, {"F+", "none"}, {"F-1", "none"}, {"F++1", "none"},
      {"F1a", "none"}, {"F 1", "none"}, {"f1", "none"}, {"F100", "none"},
      {"KeyA", "'a'"}, {"KeyZ", "'z'"}, {"Keyq", "'q'"}, {"KeyAA", "none"}, {"Key1", "none"}, {"Key", "none"},
      {"keyA", "none"},
      {"Digit0", "'0'"}, {"Digit9", "'9'"}, {"Numpad0", "'0'"}, {"Numpad7", "'7'"}, {"Digit10", "none"},
      {"DigitX", "none"}, {"NumpadAdd", "'+'"}, {"NumpadSubtract", "'-'"}, {"NumpadMultiply", "'*'"},
      {"NumpadDivide", "'/'"}, {"NumpadDecimal", "'.'"}, {"Minus", "'-'"}, {"Equal", "'='"},
      {"BracketLeft", "'['"}, {"BracketRight", "']'"}, {"Backslash", "'\\'"}, {"Semicolon", "';'"},
      {"Quote", "'''"}, {"Backquote", "'`'"}, {"Comma", "','"}, {"Period", "'.'"}, {"Slash", "'/'"},
      {"enter", "none"}, {"Insert", "none"}, {"ContextMenu", "none"}, {"IntlBackslash", "none"},
      {"NumpadEqual", "none"}, {"NumLock", "none"}, {"PrintScreen", "none"}, {"", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const auto key = key_for_code(c.code);
    EXPECT_EQ(key ? key_name(*key) : "none", c.key);
  }
  EXPECT_EQ(key_name(Key(U'ż')), "U+017C");
}

}  // namespace
}  // namespace zelbra::media
