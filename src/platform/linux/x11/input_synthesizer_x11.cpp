// Synthetic input through XTest on a connection of its own.
//
// Characters the keyboard map has no key for are typed on a spare key code (one with
// no symbols) that is remapped to the character's keysym for the moment. Clients look
// a key's symbol up when they handle the event, not when it was sent, and Xlib fetches
// a changed map lazily, so a spare key keeps its character for a while after its last
// press and is put back by a background thread only once it has been idle that long.
//
// Characters are looked up in the keyboard group the student has active (XKB), so a
// second layout types its own characters; shortcuts fall back to the first group.
// Every fake event is first written to the injection ledger, so the local-input watch
// can tell the teacher's events from the student's.

// The ledger names its kinds like Xlib's event macros (KeyPress, ...), so it is
// written to from here, before the X headers define those.
#include "platform/linux/x11/injection_ledger.hpp"

namespace zelbra::platform::x11 {
namespace {
void note_key(unsigned code, bool press) {
  injection_ledger().record(press ? InjectionLedger::Kind::KeyDown : InjectionLedger::Kind::KeyUp, code);
}
void note_button(unsigned button, bool press) {
  injection_ledger().record(press ? InjectionLedger::Kind::ButtonDown : InjectionLedger::Kind::ButtonUp,
                            button);
}
void note_motion() { injection_ledger().record(InjectionLedger::Kind::Motion, 0); }
}  // namespace
}  // namespace zelbra::platform::x11

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <fmt/format.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/linux/x11/x11_connection.hpp"
#include "platform/linux/x11/x11_media.hpp"
#include "media/typed_text.hpp"

namespace zelbra::platform::x11 {
namespace {

using media::Key;
using media::MouseButton;
using media::NamedKey;
using media::PixelPoint;
using media::ScrollAxis;
using Clock = std::chrono::steady_clock;

// A fling of the wheel is a few dozen lines; more in one call is a broken sender.
constexpr std::int32_t kMaxScrollSteps = 100;
// How long a spare key keeps its character after its last press, and so how far
// behind the focused client may fall before it reads the key's symbol. A busy
// machine's client fell more than a second behind (a character came out blank), so
// the margin is generous; only texts with more off-layout characters than spare keys
// wait for it.
constexpr auto kSpareHold = std::chrono::milliseconds(3000);
// Spare key codes left alone for other programs that borrow them the same way.
constexpr std::size_t kSpareReserve = 4;
constexpr std::size_t kMaxSpares = 48;

KeySym keysym_for_named(NamedKey key) {
  switch (key) {
    case NamedKey::Return: return XK_Return;
    case NamedKey::Tab: return XK_Tab;
    case NamedKey::Space: return XK_space;
    case NamedKey::Backspace: return XK_BackSpace;
    case NamedKey::Escape: return XK_Escape;
    case NamedKey::Delete: return XK_Delete;
    case NamedKey::Home: return XK_Home;
    case NamedKey::End: return XK_End;
    case NamedKey::PageUp: return XK_Prior;
    case NamedKey::PageDown: return XK_Next;
    case NamedKey::ArrowLeft: return XK_Left;
    case NamedKey::ArrowRight: return XK_Right;
    case NamedKey::ArrowDown: return XK_Down;
    case NamedKey::ArrowUp: return XK_Up;
    case NamedKey::CapsLock: return XK_Caps_Lock;
    case NamedKey::Shift: return XK_Shift_L;
    case NamedKey::Control: return XK_Control_L;
    case NamedKey::Alt: return XK_Alt_L;
    case NamedKey::Meta: return XK_Super_L;
    case NamedKey::F1: return XK_F1;
    case NamedKey::F2: return XK_F2;
    case NamedKey::F3: return XK_F3;
    case NamedKey::F4: return XK_F4;
    case NamedKey::F5: return XK_F5;
    case NamedKey::F6: return XK_F6;
    case NamedKey::F7: return XK_F7;
    case NamedKey::F8: return XK_F8;
    case NamedKey::F9: return XK_F9;
    case NamedKey::F10: return XK_F10;
    case NamedKey::F11: return XK_F11;
    case NamedKey::F12: return XK_F12;
  }
  return NoSymbol;
}

// Latin-1 keysyms equal their code points; every other character has the Unicode
// keysym range.
KeySym keysym_for_char(char32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;
  return 0x01000000 + cp;
}

using media::char_name;

std::string key_label(const Key& key) {
  if (const auto* named = std::get_if<NamedKey>(&key)) {
    const char* name = XKeysymToString(keysym_for_named(*named));
    return name ? name : "?";
  }
  return char_name(std::get<char32_t>(key));
}

// Well-formed UTF-8 (checked before) to code points.
int clamp_coordinate(std::int64_t v) {
  // The protocol carries 16-bit coordinates; clamping keeps far points at the edge
  // instead of wrapping them around.
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int16_t>::min(),
                                                   std::numeric_limits<std::int16_t>::max()));
}

unsigned button_number(MouseButton button) {
  switch (button) {
    case MouseButton::Left: return 1;
    case MouseButton::Middle: return 2;
    case MouseButton::Right: return 3;
  }
  return 1;
}

// The only ways this file sends fake events: each is on the ledger before it goes.
void fake_key(Display* display, KeyCode code, bool press) {
  note_key(code, press);
  XTestFakeKeyEvent(display, code, press ? True : False, CurrentTime);
}

void fake_button(Display* display, unsigned button, bool press) {
  note_button(button, press);
  XTestFakeButtonEvent(display, button, press ? True : False, CurrentTime);
}

void fake_motion(Display* display, int x, int y) {
  note_motion();
  XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
}

void tap_key(Display* display, KeyCode code) {
  fake_key(display, code, true);
  fake_key(display, code, false);
}

// The group a key types in while `group` is active: the key's own rule for groups it
// does not have (wrap by default, as the server does).
int effective_group(XkbDescPtr xkb, int code, int group) {
  const int groups = XkbKeyNumGroups(xkb, code);
  if (groups <= 0 || group < groups) return group;
  const unsigned char info = XkbKeyGroupInfo(xkb, code);
  switch (XkbOutOfRangeGroupAction(info)) {
    case XkbClampIntoRange: return groups - 1;
    case XkbRedirectIntoRange: {
      const int redirect = XkbOutOfRangeGroupNumber(info);
      return redirect < groups ? redirect : 0;
    }
    default: return group % groups;
  }
}

// The spare key codes this synthesizer has remapped, shared with the thread that
// puts them back.
struct SpareKeys {
  struct Borrowed {
    KeyCode code;
    KeySym sym;
    Clock::time_point last_used;
  };
  std::mutex mutex;
  std::condition_variable_any changed;  // also wakes a wait that is told to stop
  std::vector<Borrowed> borrowed;
  bool stopping = false;
};

void set_keycode(Display* display, KeyCode code, KeySym sym) {
  KeySym syms[2] = {sym, sym};
  XChangeKeyboardMapping(display, code, sym == NoSymbol ? 1 : 2, syms, 1);
}

class XTestSynthesizer final : public media::InputSynthesizer {
 public:
  XTestSynthesizer(std::unique_ptr<Connection> connection, std::unique_ptr<Connection> restorer_connection)
      : connection_(std::move(connection)), display_(connection_->display()) {
    int error_base = 0;
    if (XRRQueryExtension(display_, &randr_event_base_, &error_base)) {
      ErrorTrap trap(display_);
      XRRSelectInput(display_, connection_->root(),
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
      if (trap.sync_and_take()) randr_event_base_ = -1;
    } else {
      randr_event_base_ = -1;
    }
    restorer_ = std::thread([this, c = std::move(restorer_connection)]() mutable { restore_loop(std::move(c)); });
  }

  ~XTestSynthesizer() override {
    (void)release_all();  // best effort: the connection may be gone already
    if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
    {
      std::lock_guard lock(spares_.mutex);
      spares_.stopping = true;
    }
    spares_.changed.notify_all();
    restorer_.join();
  }

  Result<void> move_pointer(PixelPoint point) override {
    ErrorTrap trap(display_);
    drain_events();
    if (monitor_stale_) {
      const auto area = primary_monitor();
      monitor_x_ = area ? area->x : 0;
      monitor_y_ = area ? area->y : 0;
      monitor_stale_ = false;
    }
    fake_motion(display_, clamp_coordinate(std::int64_t{point.x} + monitor_x_),
                clamp_coordinate(std::int64_t{point.y} + monitor_y_));
    return finish(trap);
  }

  Result<void> press_button(MouseButton button) override { return button_event(button, true); }
  Result<void> release_button(MouseButton button) override { return button_event(button, false); }

  Result<void> scroll(ScrollAxis axis, std::int32_t steps) override {
    if (steps == 0) return {};
    const bool vertical = axis == ScrollAxis::Vertical;
    const unsigned button = vertical ? (steps > 0 ? 5 : 4) : (steps > 0 ? 7 : 6);
    const std::int64_t count = std::min<std::int64_t>(std::abs(std::int64_t{steps}), kMaxScrollSteps);
    ErrorTrap trap(display_);
    for (std::int64_t i = 0; i < count; ++i) {
      fake_button(display_, button, true);
      fake_button(display_, button, false);
    }
    return finish(trap);
  }

  Result<void> press_key(const Key& key) override { return key_event(key, true); }
  Result<void> release_key(const Key& key) override { return key_event(key, false); }

  Result<void> type_text(std::string_view text, std::stop_token stop) override {
    if (text.empty()) return {};
    auto checked = media::characters_to_type(text);
    if (!checked) return checked.failure();
    const std::u32string& chars = *checked;
    ErrorTrap trap(display_);
    drain_events();
    refresh_keymap();
    const KeyCode shift = find_keycode(XK_Shift_L).value_or(0);
    std::map<char32_t, std::optional<KeyOnMap>> layout;  // looked up once per call
    auto key_for = [&](char32_t cp) -> const std::optional<KeyOnMap>& {
      auto it = layout.find(cp);
      // The active group only: a key of another group would type that group's character.
      if (it == layout.end()) it = layout.emplace(cp, find_key_for(cp, false)).first;
      return it->second;
    };
    for (std::size_t i = 0; i < chars.size();) {
      if (stop.stop_requested()) {
        trap.sync_and_take();  // what was typed goes out; no key is left down
        return fail(ErrorKind::Cancelled, "typing stopped");
      }
      const char32_t cp = chars[i];
      if (cp == '\r' && i + 1 < chars.size() && chars[i + 1] == '\n') {  // CRLF is one line break
        ++i;
        continue;
      }
      if (cp == '\n' || cp == '\r' || cp == '\t') {
        const auto code = find_keycode(cp == '\t' ? XK_Tab : XK_Return);
        if (!code) return fail(cp == '\t' ? "no Tab key on the keyboard map" : "no Return key on the keyboard map");
        tap_key(display_, *code);
        ++i;
        continue;
      }
      if (const auto& key = key_for(cp)) {
        if (key->needs_shift) {
          if (!shift) return fail("no Shift key on the keyboard map");
          fake_key(display_, shift, true);
        }
        tap_key(display_, key->code);
        if (key->needs_shift) fake_key(display_, shift, false);
        ++i;
        continue;
      }
      if (tap_borrowed(keysym_for_char(cp))) {
        ++i;
        continue;
      }
      // The characters ahead that need a spare key are mapped together, before any of
      // them is pressed: clients then see one burst of map changes and fetch the map
      // once, instead of racing a change per key.
      std::vector<KeySym> wanted{keysym_for_char(cp)};
      for (std::size_t j = i + 1; j < chars.size() && wanted.size() < kMaxSpares; ++j) {
        const char32_t next = chars[j];
        if (next < 0x20 || key_for(next)) continue;
        const KeySym sym = keysym_for_char(next);
        if (std::find(wanted.begin(), wanted.end(), sym) == wanted.end()) wanted.push_back(sym);
      }
      if (auto borrowed = borrow(wanted, cp, trap, stop); !borrowed) return borrowed;
    }
    return finish(trap);
  }

  Result<void> paste() override {
    ErrorTrap trap(display_);
    drain_events();
    refresh_keymap();
    const auto control = find_keycode(XK_Control_L);
    const auto v = find_key_for(U'v', true);
    if (!control) return fail("no Control key on the keyboard map");
    if (!v) return fail("no key for 'v' on the keyboard map");
    fake_key(display_, *control, true);
    tap_key(display_, v->code);
    fake_key(display_, *control, false);
    return finish(trap);
  }

  Result<void> release_all() override {
    ErrorTrap trap(display_);
    for (KeyCode code : held_keys_) fake_key(display_, code, false);
    for (unsigned button : held_buttons_) fake_button(display_, button, false);
    held_keys_.clear();
    held_for_key_.clear();
    held_buttons_.clear();
    return finish(trap);
  }

 private:
  struct KeyOnMap {
    KeyCode code;
    bool needs_shift;
  };

  Result<void> finish(ErrorTrap& trap) {
    if (auto error = trap.sync_and_take()) return fail(*error);
    return {};
  }

  Result<void> button_event(MouseButton button, bool press) {
    const unsigned number = button_number(button);
    ErrorTrap trap(display_);
    fake_button(display_, number, press);
    auto result = finish(trap);
    if (result) {
      if (press) held_buttons_.insert(number);
      else held_buttons_.erase(number);
    }
    return result;
  }

  Result<void> key_event(const Key& key, bool press) {
    ErrorTrap trap(display_);
    drain_events();
    refresh_keymap();
    std::optional<KeyCode> code;
    if (const auto* named = std::get_if<NamedKey>(&key)) {
      code = find_keycode(keysym_for_named(*named));
    } else if (auto found = find_key_for(std::get<char32_t>(key), true)) {
      code = found->code;
    }
    if (!press) {
      // Release the key code that was pressed for it, even if the map changed since.
      if (auto held = held_for_key_.find(key_label(key)); held != held_for_key_.end()) code = held->second;
    }
    if (!code) return fail(fmt::format("no key for {} on the keyboard map", key_label(key)));
    fake_key(display_, *code, press);
    auto result = finish(trap);
    if (result) {
      if (press) {
        held_keys_.insert(*code);
        held_for_key_[key_label(key)] = *code;
      } else {
        held_keys_.erase(*code);
        held_for_key_.erase(key_label(key));
      }
    }
    return result;
  }

  // Handles what the server told this connection: a changed keyboard map or monitor
  // layout. Nothing else is selected here.
  void drain_events() {
    while (XPending(display_) > 0) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) {
        keymap_stale_ = true;
      } else if (randr_event_base_ >= 0 && event.type >= randr_event_base_ &&
                 event.type < randr_event_base_ + RRNumberEvents) {
        monitor_stale_ = true;
      }
    }
  }

  // The group the keyboard types in now; 0 without XKB. A switch of layout sends no
  // mapping event, so it is asked each time (one round trip).
  int active_group() {
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return 0;
    return state.group;
  }

  void refresh_keymap() {
    const int group = active_group();
    if (!keymap_stale_ && group == group_) return;
    if (keymap_stale_) {
      XDisplayKeycodes(display_, &min_code_, &max_code_);
      int per = 0;
      KeySym* syms =
          XGetKeyboardMapping(display_, static_cast<KeyCode>(min_code_), max_code_ - min_code_ + 1, &per);
      per_code_ = syms ? per : 0;
      keymap_.assign(syms, syms ? syms + static_cast<std::size_t>(per) * static_cast<std::size_t>(max_code_ - min_code_ + 1) : syms);
      if (syms) XFree(syms);
      if (xkb_) XkbFreeKeyboard(xkb_, 0, True);
      xkb_ = XkbGetMap(display_, XkbAllClientInfoMask, XkbUseCoreKbd);
      keymap_stale_ = false;
    }
    group_ = group;
    active_levels_ = levels_in_group(group_);
    first_levels_ = group_ == 0 ? active_levels_ : levels_in_group(0);
  }

  // The first two levels (plain, Shift) of each key code in this group: from XKB, or
  // from the core map's first group where the server has no XKB.
  std::vector<std::pair<KeySym, KeySym>> levels_in_group(int group) const {
    std::vector<std::pair<KeySym, KeySym>> levels;
    if (per_code_ <= 0) return levels;
    levels.reserve(static_cast<std::size_t>(max_code_ - min_code_ + 1));
    for (int code = min_code_; code <= max_code_; ++code) {
      if (!xkb_ || !xkb_->map || code < xkb_->min_key_code || code > xkb_->max_key_code) {
        levels.emplace_back(sym_at(code, 0), sym_at(code, 1));
        continue;
      }
      if (XkbKeyNumGroups(xkb_, code) <= 0) {
        levels.emplace_back(NoSymbol, NoSymbol);
        continue;
      }
      const int g = effective_group(xkb_, code, group);
      const int width = XkbKeyGroupWidth(xkb_, code, g);
      const KeySym plain = width > 0 ? XkbKeySymEntry(xkb_, code, 0, g) : NoSymbol;
      const KeySym shifted = width > 1 ? XkbKeySymEntry(xkb_, code, 1, g) : NoSymbol;
      levels.emplace_back(plain, shifted);
    }
    return levels;
  }

  KeySym sym_at(int code, int column) const {
    if (column >= per_code_) return NoSymbol;
    return keymap_[static_cast<std::size_t>(code - min_code_) * static_cast<std::size_t>(per_code_) +
                   static_cast<std::size_t>(column)];
  }

  bool is_ours(int code) const { return ever_borrowed_.contains(static_cast<KeyCode>(code)); }

  // A key that types this character in the active group, unshifted if possible;
  // with `or_first_group`, else one of the first group: a shortcut (Ctrl+V) is read
  // by its key, whatever the layout, but text must come out as written. Layouts name
  // many characters by legacy keysyms (Polish ones by their Latin-2 keysyms), so keys
  // are compared by the character they type. A shifted level left empty is the upper
  // case of the first, as in the core rules.
  std::optional<KeyOnMap> find_key_for(char32_t cp, bool or_first_group) {
    auto found = find_key_in(active_levels_, cp);
    if (!found && or_first_group && group_ != 0) found = find_key_in(first_levels_, cp);
    return found;
  }

  std::optional<KeyOnMap> find_key_in(const std::vector<std::pair<KeySym, KeySym>>& levels, char32_t cp) const {
    std::optional<KeyOnMap> shifted;
    if (cp == 0) return shifted;  // what keys without a character translate to
    for (int code = min_code_; code <= max_code_ && static_cast<std::size_t>(code - min_code_) < levels.size();
         ++code) {
      const KeySym first = levels[static_cast<std::size_t>(code - min_code_)].first;
      KeySym second = levels[static_cast<std::size_t>(code - min_code_)].second;
      if (first == NoSymbol && second == NoSymbol) continue;
      if (second == NoSymbol) {
        KeySym lower = NoSymbol, upper = NoSymbol;
        XConvertCase(first, &lower, &upper);
        second = upper;
      }
      if (first != NoSymbol && xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(first)) == cp) {
        if (!is_ours(code)) return KeyOnMap{static_cast<KeyCode>(code), false};
      } else if (!shifted && second != NoSymbol && xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(second)) == cp &&
                 !is_ours(code)) {
        shifted = KeyOnMap{static_cast<KeyCode>(code), true};
      }
    }
    return shifted;
  }

  // Any key code carrying this keysym in any column (modifiers, function keys).
  std::optional<KeyCode> find_keycode(KeySym sym) {
    for (int column = 0; column < per_code_; ++column)
      for (int code = min_code_; code <= max_code_; ++code)
        if (sym_at(code, column) == sym) return static_cast<KeyCode>(code);
    return std::nullopt;
  }

  // Types a character on the spare key already carrying it, if any.
  bool tap_borrowed(KeySym sym) {
    std::unique_lock lock(spares_.mutex);
    auto it = std::find_if(spares_.borrowed.begin(), spares_.borrowed.end(), [&](const auto& b) { return b.sym == sym; });
    if (it == spares_.borrowed.end()) return false;
    tap_key(display_, it->code);
    XSync(display_, False);
    it->last_used = Clock::now();
    lock.unlock();
    spares_.changed.notify_all();
    return true;
  }

  // Maps spare key codes to the wanted keysyms (the first one at least, the rest as
  // far as spares are free). Key codes still typing earlier characters are not taken
  // over before the hold time, so the key events already sent keep their meaning.
  Result<void> borrow(const std::vector<KeySym>& wanted, char32_t first, ErrorTrap& trap,
                      const std::stop_token& stop) {
    std::unique_lock lock(spares_.mutex);
    auto& borrowed = spares_.borrowed;
    std::vector<KeySym> need;  // those not on a spare key already, the first one first
    for (KeySym sym : wanted)
      if (std::none_of(borrowed.begin(), borrowed.end(), [&](const auto& b) { return b.sym == sym; }))
        need.push_back(sym);
    if (need.empty()) return {};
    std::vector<KeyCode> codes;
    auto take_free = [&] {
      for (KeyCode code : free_spares()) {
        if (borrowed.size() + codes.size() >= kMaxSpares || codes.size() >= need.size()) break;
        codes.push_back(code);
      }
      std::vector<const SpareKeys::Borrowed*> idle;
      for (const auto& b : borrowed)
        if (Clock::now() - b.last_used >= kSpareHold) idle.push_back(&b);
      std::sort(idle.begin(), idle.end(), [](auto* a, auto* b) { return a->last_used < b->last_used; });
      for (const auto* b : idle)
        if (codes.size() < need.size()) codes.push_back(b->code);
    };
    take_free();
    if (codes.empty()) {
      if (borrowed.empty()) return fail(fmt::format("no key for {} and no spare key code to type it on", char_name(first)));
      const auto oldest = std::min_element(borrowed.begin(), borrowed.end(),
                                           [](const auto& a, const auto& b) { return a.last_used < b.last_used; });
      const KeyCode code = oldest->code;
      const auto ready = oldest->last_used + kSpareHold;
      // Up to the hold time; the end of control must not wait that long.
      spares_.changed.wait_until(lock, stop, ready, [] { return false; });
      if (stop.stop_requested()) {
        lock.unlock();
        trap.sync_and_take();
        return fail(ErrorKind::Cancelled, "typing stopped while waiting for a spare key");
      }
      take_free();
      // Put back by the restorer meanwhile: blank, so ours to take.
      if (codes.empty()) codes.push_back(code);
    }
    const auto now = Clock::now();
    for (std::size_t k = 0; k < codes.size(); ++k) {
      std::erase_if(borrowed, [&](const auto& b) { return b.code == codes[k]; });
      borrowed.push_back({codes[k], need[k], now});
      ever_borrowed_.insert(codes[k]);
      set_keycode(display_, codes[k], need[k]);
    }
    // The server has the new map before any of these keys goes down.
    if (auto error = trap.sync_and_take()) {
      // Not ours after all (or gone): forget them rather than retry them forever.
      std::erase_if(borrowed, [&](const auto& b) { return std::find(codes.begin(), codes.end(), b.code) != codes.end(); });
      return fail(*error);
    }
    return {};
  }

  // Key codes with no symbols, from the top, where keyboards have no keys, leaving a
  // few for other programs. The lowest key code is left alone too: some clients
  // ignore it. Called with the spares' lock held.
  std::vector<KeyCode> free_spares() {
    std::vector<KeyCode> empty;
    for (int code = max_code_; code > min_code_ && per_code_ > 0; --code) {
      bool blank = true;
      for (int column = 0; column < per_code_ && blank; ++column) blank = sym_at(code, column) == NoSymbol;
      const auto key = static_cast<KeyCode>(code);
      const bool in_use = std::any_of(spares_.borrowed.begin(), spares_.borrowed.end(),
                                      [&](const auto& b) { return b.code == key; });
      if (blank && !in_use) empty.push_back(key);
    }
    // The reserve counts against all the spare codes, ours included: counted against
    // the free ones alone, it would shrink as we borrow and be handed out last, in a
    // second burst of map changes right after the first, which a client still
    // fetching the first one's map misses (its characters come out blank).
    const std::size_t spares = empty.size() + spares_.borrowed.size();
    const std::size_t reserve = spares > kSpareReserve ? std::min(kSpareReserve, empty.size()) : 0;
    empty.resize(empty.size() - reserve);
    return empty;
  }

  void restore_loop(std::unique_ptr<Connection> connection) {
    Display* display = connection->display();
    ErrorTrap trap(display);
    std::unique_lock lock(spares_.mutex);
    for (;;) {
      const auto now = Clock::now();
      auto& borrowed = spares_.borrowed;
      bool restored = false;
      for (auto it = borrowed.begin(); it != borrowed.end();) {
        if (spares_.stopping || now - it->last_used >= kSpareHold) {
          set_keycode(display, it->code, NoSymbol);
          it = borrowed.erase(it);
          restored = true;
        } else {
          ++it;
        }
      }
      if (restored) trap.sync_and_take();
      if (spares_.stopping) return;
      if (borrowed.empty()) {
        spares_.changed.wait(lock);
      } else {
        auto oldest = std::min_element(borrowed.begin(), borrowed.end(),
                                       [](const auto& a, const auto& b) { return a.last_used < b.last_used; });
        spares_.changed.wait_until(lock, oldest->last_used + kSpareHold);
      }
    }
  }

  std::unique_ptr<Connection> connection_;
  Display* display_;
  int randr_event_base_ = -1;
  bool monitor_stale_ = true;
  std::int32_t monitor_x_ = 0, monitor_y_ = 0;
  bool keymap_stale_ = true;
  int min_code_ = 0, max_code_ = 0, per_code_ = 0;
  std::vector<KeySym> keymap_;
  XkbDescPtr xkb_ = nullptr;  // the client map, where the server has XKB
  int group_ = 0;             // the group the two tables below were built for
  std::vector<std::pair<KeySym, KeySym>> active_levels_, first_levels_;  // per key code from min_code_
  std::set<KeyCode> held_keys_;
  std::map<std::string, KeyCode> held_for_key_;
  std::set<unsigned> held_buttons_;
  std::set<KeyCode> ever_borrowed_;  // never taken for keys of the layout again
  SpareKeys spares_;
  std::thread restorer_;
};

}  // namespace

Result<std::unique_ptr<media::InputSynthesizer>> create_input_synthesizer() {
  auto connection = Connection::open();
  if (!connection) return connection.failure();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension((*connection)->display(), &event_base, &error_base, &major, &minor))
    return fail(ErrorKind::Unavailable, "no XTest extension on the X display");
  // The spare keys are put back from a thread of their own, on a connection of its own.
  auto restorer = Connection::open();
  if (!restorer) return restorer.failure();
  return std::unique_ptr<media::InputSynthesizer>(
      new XTestSynthesizer(std::move(*connection), std::move(*restorer)));
}

}  // namespace zelbra::platform::x11
