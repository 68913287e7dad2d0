// Rules over whole chords (modifiers plus one key) that sit between the controller's
// key messages and the synthesizer: shortcuts of a Mac controller translated to this
// desktop's, and chords that are never sent because they take the desktop away from
// the student.
#pragma once

#include <optional>
#include <string_view>

#include "media/data_messages.hpp"
#include "media/input_synthesizer.hpp"

namespace zelbra::media {

// A teacher on a Mac presses Cmd+C, Cmd+V, Cmd+Shift+Z... where this desktop uses
// Control. Meta (with or without Shift, no Control, no Alt) together with a letter or
// digit key ("KeyA".."KeyZ", "Digit0".."Digit9") becomes Control with the same Shift;
// everything else is returned unchanged. A pure function of the message, so key-down
// and key-up of one key translate alike and nothing stays held.
Modifiers translate_mac_shortcut(std::string_view code, const Modifiers& mods);

// The chord's name ("Ctrl+Alt+F1") when pressing `key` while `held` would leave the
// student's desktop: a switch to a text console, killing the X session, logging out
// or shutting down, locking the screen. Nullopt for everything else.
std::optional<std::string_view> blocked_chord(const Modifiers& held, const Key& key);

}  // namespace zelbra::media
