#include "media/key_chords.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelbra::media {
namespace {

Modifiers mods(bool ctrl, bool shift, bool alt, bool meta) { return Modifiers{ctrl, shift, alt, meta}; }

TEST(MacShortcut, CommandWithALetterOrDigitBecomesControl) {
  struct Case {
    std::string code;
    Modifiers in, out;
  };
  const auto none = mods(false, false, false, false);
  const auto meta = mods(false, false, false, true);
  const auto ctrl = mods(true, false, false, false);
  const std::vector<Case> cases = {
      {"KeyC", meta, ctrl},
      {"KeyV", meta, ctrl},
      {"Keyz", meta, ctrl},  // the key table's spellings
      {"KeyZ", mods(false, true, false, true), mods(true, true, false, false)},
      {"Digit0", meta, ctrl},
      {"Digit9", mods(false, true, false, true), mods(true, true, false, false)},
      // Unchanged: Meta alone, with other keys, or with Control or Alt as well.
      {"MetaLeft", meta, meta},
      {"Tab", meta, meta},
      {"ArrowLeft", mods(false, true, false, true), mods(false, true, false, true)},
      {"Space", meta, meta},
      {"Numpad1", meta, meta},
      {"KeyC", mods(true, false, false, true), mods(true, false, false, true)},
      {"KeyC", mods(false, false, true, true), mods(false, false, true, true)},
      {"KeyC", none, none},
      {"KeyC", ctrl, ctrl},
      {"Key", meta, meta},
      {"Key1", meta, meta},
      {"KeyAB", meta, meta},
      {"Digit", meta, meta},
      {"Digit10", meta, meta},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(translate_mac_shortcut(c.code, c.in), c.out);
  }
}

TEST(BlockedChord, ThoseThatTakeTheDesktopFromTheStudent) {
  struct Case {
    Modifiers held;
    Key key;
    std::string chord;  // empty: allowed
  };
  const auto ctrl_alt = mods(true, false, true, false);
  const std::vector<Case> cases = {
      {ctrl_alt, NamedKey::F1, "Ctrl+Alt+F1"},
      {ctrl_alt, NamedKey::F7, "Ctrl+Alt+F7"},
      {ctrl_alt, NamedKey::F12, "Ctrl+Alt+F12"},
      {mods(true, true, true, true), NamedKey::F2, "Ctrl+Alt+F2"},  // more modifiers do not help
      {ctrl_alt, NamedKey::Backspace, "Ctrl+Alt+Backspace"},
      {ctrl_alt, NamedKey::Delete, "Ctrl+Alt+Delete"},
      {mods(true, true, true, false), NamedKey::Delete, "Ctrl+Alt+Delete"},
      {mods(true, true, true, false), NamedKey::PageDown, "Ctrl+Alt+Shift+PageDown"},
      {mods(true, true, true, false), NamedKey::PageUp, "Ctrl+Alt+Shift+PageUp"},
      {mods(false, false, false, true), U'l', "Super+L"},
      {mods(false, true, false, true), U'l', "Super+L"},
      // What a teacher uses.
      {mods(true, false, false, false), NamedKey::F1, ""},
      {mods(false, false, true, false), NamedKey::F4, ""},  // closes a window
      {mods(false, false, true, false), NamedKey::F2, ""},
      {mods(true, true, false, false), NamedKey::Delete, ""},
      {mods(true, false, false, false), NamedKey::Backspace, ""},
      {mods(false, false, true, false), NamedKey::Backspace, ""},
      {ctrl_alt, NamedKey::PageDown, ""},  // next workspace
      {ctrl_alt, NamedKey::ArrowLeft, ""},
      {ctrl_alt, NamedKey::Tab, ""},
      {ctrl_alt, U't', ""},
      {ctrl_alt, U'l', ""},  // reformats code in editors
      {mods(true, false, false, false), U'l', ""},
      {mods(false, false, false, false), NamedKey::F1, ""},
      {mods(false, false, false, true), NamedKey::Meta, ""},
      {mods(false, false, false, true), U'e', ""},
  };
  for (const auto& c : cases) {
    const auto blocked = blocked_chord(c.held, c.key);
    EXPECT_EQ(std::string(blocked.value_or("")), c.chord)
        << c.chord << " ctrl=" << c.held.ctrl << " shift=" << c.held.shift << " alt=" << c.held.alt
        << " meta=" << c.held.meta;
  }
}

}  // namespace
}  // namespace zelbra::media
