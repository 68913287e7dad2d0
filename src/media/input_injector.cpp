/*
 * Turns one controller event at a time into synthesizer calls and keeps the state that must
 * outlive a single event. An event enters through inject, which checks its epoch, takes a stop
 * token, obtains the synthesizer and passes all of them to State::run, where the action's type
 * picks the branch. Key and paste branches first bring the held modifiers to what the message
 * wants, while wheel amounts gather in remainders until they make whole steps. interrupt may come
 * from another thread and touches just the epoch and the stop source; the modifier records and
 * remainders have no lock and belong to the injecting thread. What the controller should hear
 * travels back in InjectNotes, which notices_for turns into messages.
 */
#include "media/input_injector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "media/key_chords.hpp"
#include "media/key_table.hpp"
#include "util/text.hpp"

namespace zelbra::media {
namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::input";
// A long text is typed in pieces this long, so the end of control stops it between
// two of them at the latest.
constexpr std::size_t kTypingChunk = 32;

// Bytes of the UTF-8 sequence starting with this lead byte (valid text assumed).
std::size_t sequence_length(unsigned char lead) {
  // For example, 0x41 gives 1, 0xc5 gives 2 and 0xe2 gives 3. A continuation byte (0x80 to 0xbf)
  // would be taken for a two-byte lead, which is why callers must start at a character boundary.
  return lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
}

// Expects exactly one whole UTF-8 character. Line feed, carriage return and tab count as text; the
// other codes below 0x20 and DEL do not.
bool is_control_character(std::string_view character) {
  if (character.size() == 1) {
    const auto c = static_cast<unsigned char>(character[0]);
    if (c == '\n' || c == '\r' || c == '\t') return false;
    // The cast to unsigned matters where char is signed: a byte of 0x80 or more would otherwise
    // compare as negative and pass for a control code.
    return c < 0x20 || c == 0x7f;
  }
  // U+0080..U+009F: C2 80..C2 9F.
  return character.size() == 2 && static_cast<unsigned char>(character[0]) == 0xc2 &&
         static_cast<unsigned char>(character[1]) < 0xa0;
}

// Sleeps for `pause`, or less when `stop` is requested meanwhile.
void pause_unless_stopped(std::chrono::milliseconds pause, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate stays false, so a spurious wake-up goes back to waiting and just the timeout or
  // the stop request ends the wait. The mutex and condition variable are local because no other
  // thread has to notify them; the stop token does the waking.
  woken.wait_for(lock, stop, pause, [] { return false; });
}

// On true, flag points at the matching member and can be applied to whichever Modifiers record the
// caller keeps. On false it is left untouched, so callers must not use it then.
bool is_modifier(const Key& key, bool Modifiers::*&flag) {
  const auto* named = std::get_if<NamedKey>(&key);
  if (!named) return false;
  switch (*named) {
    case NamedKey::Control: flag = &Modifiers::ctrl; return true;
    case NamedKey::Shift: flag = &Modifiers::shift; return true;
    case NamedKey::Alt: flag = &Modifiers::alt; return true;
    case NamedKey::Meta: flag = &Modifiers::meta; return true;
    default: return false;
  }
}

// A float's whole part as a signed 32-bit integer: truncated toward zero, saturating,
// NaN giving 0.
std::int32_t saturate_to_i32(float value) {
  // NaN has to be caught first: it fails both range comparisons below and would reach the cast,
  // which is undefined for a value that does not fit.
  if (std::isnan(value)) return 0;
  const float whole = std::trunc(value);
  // 2^31 is exact in float; anything at or past it saturates.
  if (whole >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  // -2^31 itself is representable, so returning the minimum is exact there and saturates for
  // anything lower.
  if (whole <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(whole);
}

// Takes the whole steps out of a wheel remainder. Only the fraction stays behind: a
// saturated or non-finite amount must not leave a remainder that keeps scrolling on
// every later message.
std::int32_t take_whole_steps(float& remainder) {
  const std::int32_t steps = saturate_to_i32(remainder);
  // Truncation goes toward zero, so the fraction keeps its sign: a remainder of -1.5 gives -1 step
  // and leaves -0.5. An infinite remainder makes this subtraction NaN, which the next line resets
  // to 0.
  const float fraction = remainder - std::trunc(remainder);
  remainder = std::isfinite(fraction) ? fraction : 0.0f;
  return steps;
}

// Button 0 and numbers above 2 give the left button, so an unexpected number from the controller
// still maps to a valid one.
MouseButton button_of(std::uint8_t button) {
  switch (button) {
    case 1: return MouseButton::Middle;
    case 2: return MouseButton::Right;
    default: return MouseButton::Left;
  }
}

std::int32_t map_axis(float fraction, std::uint32_t size) {
  if (std::isnan(fraction)) return 0;
  // Clamping keeps a fraction outside 0 to 1 on the edge of the screen: -0.2 becomes 0, and 0.5 on
  // a width of 1920 gives 960.
  const float clamped = fraction < 0.0f ? 0.0f : (fraction > 1.0f ? 1.0f : fraction);
  return saturate_to_i32(clamped * static_cast<float>(size));
}

}  // namespace

PixelPoint map_to_screen(float x, float y, FrameSize screen) {
  return PixelPoint{map_axis(x, screen.width), map_axis(y, screen.height)};
}

// Walks the text one character at a time, so a multi-byte character is either kept whole or
// dropped whole. The length is capped at the bytes left, which keeps the last step inside the
// text.
StrippedText strip_control_characters(std::string_view utf8) {
  StrippedText out;
  out.text.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t length = std::min(sequence_length(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
    const std::string_view character = utf8.substr(i, length);
    if (is_control_character(character)) {
      ++out.skipped;
    } else {
      out.text.append(character);
    }
    i += length;
  }
  return out;
}

// The returned views point into the caller's text, which must outlive them. Empty text gives no
// pieces, and a limit of 0 is treated as 1 so that each piece makes progress.
std::vector<std::string_view> typing_chunks(std::string_view utf8, std::size_t max_chars) {
  std::vector<std::string_view> chunks;
  if (max_chars == 0) max_chars = 1;
  std::size_t start = 0, count = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    // The cut is decided before a character is added. When that character is the line feed of a
    // CRLF pair the cut waits one character more, so such a piece runs one over the limit: with a
    // limit of 2, "a\r\nb" becomes "a\r\n" and "b".
    if (count >= max_chars && !(utf8[i] == '\n' && i > 0 && utf8[i - 1] == '\r')) {
      chunks.push_back(utf8.substr(start, i - start));
      start = i;
      count = 0;
    }
    i += std::min(sequence_length(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
    ++count;
  }
  if (start < utf8.size()) chunks.push_back(utf8.substr(start));
  return chunks;
}

// Interrupted and stale events produce no notice. Both notices can come from one call, the skipped
// characters first.
std::vector<outbound::Notice> notices_for(const InjectNotes& notes) {
  std::vector<outbound::Notice> notices;
  if (notes.skipped_characters > 0) {
    notices.push_back({"paste_skipped",
                       fmt::format("Pominięto znaki sterujące we wklejanym tekście (liczba: {}); resztę wpisano.",
                                   notes.skipped_characters)});
  }
  if (notes.blocked_chord) {
    notices.push_back({"chord_blocked", fmt::format("Skrót {} nie został wysłany: mógłby odebrać uczniowi pulpit.",
                                                    *notes.blocked_chord)});
  }
  return notices;
}

// Everything that lasts between events. Apart from the atomics and the stop source, the members
// are used without a lock and rely on the one-call-at-a-time contract.
struct InputInjector::State {
  SynthesizerFactory create_synthesizer;
  std::shared_ptr<Clipboard> clipboard;
  std::chrono::milliseconds paste_pause;

  std::unique_ptr<InputSynthesizer> synthesizer;
  std::atomic<std::uint64_t> dropped{0};
  // What apply_mods has pressed so far; it compares this with the wanted set to find the keys to
  // press or release.
  Modifiers held;
  // Modifier keys pressed by their own key messages ("ControlLeft"), which `held`
  // does not track; a refused chord must see them too.
  Modifiers keyed;

  // Bumped by every end of control; `interrupt_mutex` keeps the bump and the stop of
  // the running injection's token one step for `inject`.
  std::atomic<std::uint64_t> epoch{0};
  std::mutex interrupt_mutex;
  std::stop_source stop_source;
  // Scroll amounts not yet sent. After each wheel message they hold just a fraction, below one
  // step in size.
  float horizontal_remainder = 0;
  float vertical_remainder = 0;

  // The synthesizer, created now if it does not exist yet.
  Result<InputSynthesizer*> obtain() {
    if (synthesizer) return synthesizer.get();
    auto created = create_synthesizer ? create_synthesizer()
                                      : Result<std::unique_ptr<InputSynthesizer>>(
                                            fail(ErrorKind::Unavailable, "no input synthesizer on this platform"));
    if (!created) return created.failure();
    if (!*created) return fail(ErrorKind::Unavailable, "the input synthesizer factory returned nothing");
    synthesizer = std::move(created).value();
    held = Modifiers{};
    log::info(kTarget, "injector wejścia gotowy — sterowanie tym ekranem działa");
    return synthesizer.get();
  }

  // Brings the held modifiers to the requested ones, Control, Shift, Alt, Meta in turn.
  // A modifier counts as held only once its press went through, so a failure half-way
  // leaves the record true to what the synthesizer holds and nothing stays stuck.
  Result<void> apply_mods(InputSynthesizer& synth, const Modifiers& wanted) {
    struct Step {
      bool Modifiers::*flag;
      NamedKey key;
      std::string_view name;
    };
    static constexpr std::array<Step, 4> kSteps = {{
        {&Modifiers::ctrl, NamedKey::Control, "ctrl"},
        {&Modifiers::shift, NamedKey::Shift, "shift"},
        {&Modifiers::alt, NamedKey::Alt, "alt"},
        {&Modifiers::meta, NamedKey::Meta, "meta"},
    }};
    for (const auto& step : kSteps) {
      const bool want = wanted.*step.flag;
      // Skipping an unchanged modifier keeps repeated key messages from pressing it again.
      if (want == held.*step.flag) continue;
      auto done = want ? synth.press_key(step.key) : synth.release_key(step.key);
      if (!done) return fail(fmt::format("apply_mods {}: {}", step.name, done.error()));
      held.*step.flag = want;
      // The same key as the modifier's own key message: released, it is up for both.
      if (!want) keyed.*step.flag = false;
    }
    return {};
  }

  // In pieces, so that the end of control stops a long text between two of them.
  // Control characters are left out and counted; the rest is typed.
  Result<void> type(InputSynthesizer& synth, const std::string& text, const std::stop_token& stop,
                    InjectNotes& notes) {
    if (text.empty()) return {};
    // Checked before anything is cut, because the stripping and chunking below trust the lead
    // bytes for character lengths.
    if (!text::is_valid_utf8(text)) return fail(ErrorKind::Malformed, "type_text: text is not valid UTF-8");
    const auto stripped = strip_control_characters(text);
    if (stripped.skipped > 0) {
      notes.skipped_characters += stripped.skipped;
      log::warn(kTarget, "wklejanie: pominięto znaki sterujące", {log::field("skipped", stripped.skipped)});
    }
    for (const std::string_view chunk : typing_chunks(stripped.text, kTypingChunk)) {
      if (stop.stop_requested()) {
        notes.interrupted = true;
        return {};
      }
      auto typed = synth.type_text(chunk, stop);
      if (!typed) {
        // A stop can surface as a Cancelled error or as some other failure while the stop is
        // pending. Both count as an interruption and not as an error; the pieces typed before it
        // stay typed.
        if (typed.kind() == ErrorKind::Cancelled || stop.stop_requested()) {
          notes.interrupted = true;
          return {};
        }
        return fail(fmt::format("type_text: {}", typed.error()));
      }
    }
    return {};
  }

  // Returns success without pasting when a stop arrives during the pause, so the caller has to
  // look at the stop token before it trusts the result.
  Result<void> paste_through_clipboard(InputSynthesizer& synth, const std::string& text,
                                      const std::stop_token& stop) {
    if (!clipboard) return fail("dostęp do schowka: brak schowka");
    if (auto written = clipboard->write_text(text); !written) {
      return fail(fmt::format("zapis do schowka: {}", written.error()));
    }
    // The modifiers must be up before the paste shortcut, or a held Shift or Alt would turn it
    // into another one.
    if (auto mods = apply_mods(synth, Modifiers{}); !mods) return mods;
    // Give the clipboard owner a moment to take the text before the target asks for it.
    pause_unless_stopped(paste_pause, stop);
    if (stop.stop_requested()) return {};
    if (auto pasted = synth.paste(); !pasted) return fail(fmt::format("paste V: {}", pasted.error()));
    return {};
  }

  Result<void> paste(InputSynthesizer& synth, const input::Paste& message, const std::stop_token& stop,
                     InjectNotes& notes) {
    // Done for both modes: with Control still held, typed characters would act as shortcuts.
    if (auto mods = apply_mods(synth, Modifiers{}); !mods) return mods;
    if (message.mode == PasteMode::Type) return type(synth, message.text, stop, notes);
    auto pasted = paste_through_clipboard(synth, message.text, stop);
    // Tested before the result is read, since both a skipped paste and a failure caused by the
    // stop end up here. Without it, an ended control could fall through to the typing fallback.
    if (stop.stop_requested()) {
      notes.interrupted = true;
      return {};
    }
    if (pasted) return {};
    log::warn(kTarget, "schowek zawiódł — wpisuję znak po znaku", {log::field("error", pasted.error())});
    // Reached when the clipboard is absent, the write fails, or the paste shortcut itself fails.
    // Control characters are stripped and counted on this path, not on the clipboard one.
    return type(synth, message.text, stop, notes);
  }

  // Three messages of 0.4 add up to 0.4, 0.8 and 1.2: the first two scroll nothing, the third
  // scrolls one step and leaves about 0.2.
  Result<void> wheel(InputSynthesizer& synth, const input::Wheel& message) {
    vertical_remainder += message.dy;
    horizontal_remainder += message.dx;
    // Both axes are reduced before either scroll is sent, so a failing scroll does not leave its
    // steps behind to be sent again with a later message.
    const std::int32_t vertical = take_whole_steps(vertical_remainder);
    const std::int32_t horizontal = take_whole_steps(horizontal_remainder);
    if (vertical != 0) {
      if (auto done = synth.scroll(ScrollAxis::Vertical, vertical); !done) {
        return fail(fmt::format("scroll vertical: {}", done.error()));
      }
    }
    if (horizontal != 0) {
      if (auto done = synth.scroll(ScrollAxis::Horizontal, horizontal); !done) {
        return fail(fmt::format("scroll horizontal: {}", done.error()));
      }
    }
    return {};
  }

  // Answers the controller's request to free stuck keys, so it ignores the records and releases
  // the four modifiers and three buttons regardless. One failure does not stop the rest; problems
  // are gathered into a single warning, and the caller still reports success.
  void release_everything(InputSynthesizer& synth) {
    std::vector<std::string> problems;
    for (const NamedKey key : {NamedKey::Control, NamedKey::Shift, NamedKey::Alt, NamedKey::Meta}) {
      if (auto done = synth.release_key(key); !done) {
        problems.push_back(fmt::format("{}: {}", key_name(key), done.error()));
      }
    }
    const std::array<std::pair<MouseButton, std::string_view>, 3> buttons = {{
        {MouseButton::Left, "left"}, {MouseButton::Middle, "middle"}, {MouseButton::Right, "right"},
    }};
    for (const auto& [button, name] : buttons) {
      if (auto done = synth.release_button(button); !done) {
        problems.push_back(fmt::format("{}: {}", name, done.error()));
      }
    }
    // Cleared even after a partial failure, so the next key message that wants a modifier presses
    // it anew.
    held = Modifiers{};
    keyed = Modifiers{};
    if (problems.empty()) {
      log::info(kTarget, "odblokowanie klawiszy: zwolniono modyfikatory i przyciski myszy");
    } else {
      log::warn(kTarget, "odblokowanie klawiszy: częściowe",
                {log::field("problemy", fmt::format("{}", fmt::join(problems, ", ")))});
    }
  }

  // Tries the action types in turn and returns from the first that matches. An error names the
  // step that failed, and what was sent before it is not undone.
  Result<void> run(InputSynthesizer& synth, const InputAction& action, FrameSize screen, const std::stop_token& stop,
                   InjectNotes& notes) {
    if (const auto* move = std::get_if<input::MouseMove>(&action)) {
      if (auto done = synth.move_pointer(map_to_screen(move->x, move->y, screen)); !done) {
        return fail(fmt::format("move_mouse: {}", done.error()));
      }
      return {};
    }
    if (const auto* down = std::get_if<input::MouseDown>(&action)) {
      // The pointer moves first so that the press lands at the position in this message and not
      // where an earlier move left it. If the move fails, the button is not pressed.
      if (auto done = synth.move_pointer(map_to_screen(down->x, down->y, screen)); !done) {
        return fail(fmt::format("move_mouse before down: {}", done.error()));
      }
      if (auto done = synth.press_button(button_of(down->button)); !done) {
        return fail(fmt::format("button press: {}", done.error()));
      }
      return {};
    }
    if (const auto* up = std::get_if<input::MouseUp>(&action)) {
      if (auto done = synth.move_pointer(map_to_screen(up->x, up->y, screen)); !done) {
        return fail(fmt::format("move_mouse before up: {}", done.error()));
      }
      if (auto done = synth.release_button(button_of(up->button)); !done) {
        return fail(fmt::format("button release: {}", done.error()));
      }
      return {};
    }
    if (const auto* scroll = std::get_if<input::Wheel>(&action)) return wheel(synth, *scroll);
    if (const auto* key = std::get_if<input::KeyDown>(&action)) {
      // Modifiers go down before the key so that it arrives as part of the chord. They are updated
      // even when the code turns out to be unknown or the chord is refused.
      if (auto mods = apply_mods(synth, translate_mac_shortcut(key->code, key->mods)); !mods) return mods;
      const auto mapped = key_for_code(key->code);
      if (!mapped) {
        // The code is the controller's text: cut it so a long one cannot flood the log.
        log::warn(kTarget, "unknown keydown code", {log::field("code", text::cut(key->code, 64))});
        return {};
      }
      // Joins both records, since either may hold part of a chord: alt held through message flags
      // and ctrl pressed by its own key message together count as ctrl plus alt.
      const Modifiers down{held.ctrl || keyed.ctrl, held.shift || keyed.shift, held.alt || keyed.alt,
                           held.meta || keyed.meta};
      if (const auto chord = blocked_chord(down, *mapped)) {
        log::warn(kTarget, "zablokowany skrót — nie wysłano go", {log::field("chord", *chord)});
        // A refused chord still counts as success; the controller learns of it through the note.
        notes.blocked_chord = std::string(*chord);
        return {};
      }
      if (auto done = synth.press_key(*mapped); !done) {
        return fail(fmt::format("key press {}: {}", key_name(*mapped), done.error()));
      }
      // Recorded after the press succeeded, so a failed press does not make later chords look as
      // if the modifier were down.
      if (bool Modifiers::*flag = nullptr; is_modifier(*mapped, flag)) keyed.*flag = true;
      return {};
    }
    if (const auto* key = std::get_if<input::KeyUp>(&action)) {
      if (const auto mapped = key_for_code(key->code)) {
        // The reverse of key down: the key goes up first, while its modifiers are still held, and
        // they are adjusted afterwards. An unknown code skips the release but still brings the
        // modifiers up to date.
        if (auto done = synth.release_key(*mapped); !done) {
          return fail(fmt::format("key release {}: {}", key_name(*mapped), done.error()));
        }
        if (bool Modifiers::*flag = nullptr; is_modifier(*mapped, flag)) keyed.*flag = false;
      }
      return apply_mods(synth, translate_mac_shortcut(key->code, key->mods));
    }
    if (const auto* text = std::get_if<input::Paste>(&action)) return paste(synth, *text, stop, notes);
    if (std::holds_alternative<input::ReleaseKeys>(action)) {
      release_everything(synth);
      return {};
    }
    if (std::holds_alternative<input::ConsentRevoke>(action)) {
      log::debug(kTarget, "consent_revoke event in inject — handled upstream");
      return {};
    }
    log::debug(kTarget, "quality event in inject — handled upstream");
    return {};
  }
};

InputInjector::InputInjector(SynthesizerFactory create_synthesizer, std::shared_ptr<Clipboard> clipboard,
                             std::chrono::milliseconds paste_pause)
    : state_(std::make_unique<State>()) {
  state_->create_synthesizer = std::move(create_synthesizer);
  state_->clipboard = std::move(clipboard);
  state_->paste_pause = paste_pause;
}

// Defined here because destroying the unique_ptr needs the complete State type, which the header
// just declares.
InputInjector::~InputInjector() = default;

void InputInjector::initialise() {
  auto synth = state_->obtain();
  if (synth) return;
  log::warn(kTarget,
            "injector wejścia nie utworzony — nie można sterować tym ekranem (brak rozszerzenia XTest lub dostępu "
            "do ekranu X); ponowię przy pierwszym zdarzeniu, po naprawie zadziała bez restartu",
            {log::field("error", synth.error())});
}

Result<InjectNotes> InputInjector::inject(const InputEvent& event, FrameSize screen) {
  // Uses the epoch at the moment of the call, so an interrupt that came earlier does not make the
  // event stale. Callers that queue events should pass the epoch they read on arrival.
  return inject(event, screen, epoch());
}

Result<InjectNotes> InputInjector::inject(const InputEvent& event, FrameSize screen, std::uint64_t epoch) {
  InjectNotes notes;
  std::stop_token stop;
  {
    // The epoch test and the token must be taken under one lock. An interrupt in between would
    // bump the epoch and swap the stop source, leaving this injection with a fresh token that the
    // interrupt did not stop.
    std::lock_guard lock(state_->interrupt_mutex);
    // An event read at epoch 4 is dropped once an interrupt has raised the epoch to 5.
    if (epoch < state_->epoch.load()) {
      notes.stale = true;
      return notes;
    }
    stop = state_->stop_source.get_token();
  }
  auto synth = state_->obtain();
  if (!synth) {
    const std::uint64_t dropped = state_->dropped.load(std::memory_order_relaxed);
    // The count is read before it is raised, so drops 1, 61 and 121 are logged, with 0, 60 and 120
    // in the field.
    if (dropped % 60 == 0) {
      log::error(kTarget,
                 "input pominięty — nie można sterować tym ekranem (brak rozszerzenia XTest lub dostępu do ekranu "
                 "X). Po naprawie zadziała bez restartu.",
                 {log::field("error", synth.error()), log::field("dropped", dropped)});
    }
    // A separate load and store suffices because a single thread injects at a time; the atomic is
    // there for readers on other threads.
    state_->dropped.store(dropped + 1, std::memory_order_relaxed);
    return notes;
  }
  if (auto done = state_->run(**synth, event.action, screen, stop, notes); !done) return done.failure();
  return notes;
}

std::uint64_t InputInjector::epoch() const { return state_->epoch.load(); }

void InputInjector::interrupt() {
  std::lock_guard lock(state_->interrupt_mutex);
  state_->epoch.fetch_add(1);
  state_->stop_source.request_stop();
  // A stop source cannot be reset once stopped, so later injections need a new one. Tokens already
  // handed out keep the old stop state and still see the request.
  state_->stop_source = std::stop_source();
}

// The records are cleared before the synthesizer is asked, so the next controller starts without
// inherited modifiers or scroll fractions even if the release fails. The synthesizer itself is
// kept for later events.
void InputInjector::release_all() {
  state_->held = Modifiers{};
  state_->keyed = Modifiers{};
  state_->horizontal_remainder = 0;
  state_->vertical_remainder = 0;
  // Without a synthesizer nothing was ever pressed.
  if (!state_->synthesizer) return;
  if (auto done = state_->synthesizer->release_all(); !done) {
    log::warn(kTarget, "koniec sterowania: nie wszystko udało się zwolnić", {log::field("error", done.error())});
    return;
  }
  log::info(kTarget, "koniec sterowania: zwolniono wszystkie klawisze i przyciski");
}

bool InputInjector::has_dropped() const { return dropped() != 0; }

// Counts since construction: neither a later success nor the end of control sets it back to 0.
std::uint64_t InputInjector::dropped() const { return state_->dropped.load(std::memory_order_relaxed); }

}  // namespace zelbra::media
