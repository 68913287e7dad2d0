// The XTest synthesizer against a real X server: a window of its own, on its own
// connection, covers the screen, holds the focus and records what arrives.
// gtest first: Xlib's macros (None, Bool) break its headers.
#include <gtest/gtest.h>

// The ledger's kinds are named like Xlib's event macros: read before those exist.
#include "platform/linux/x11/injection_ledger.hpp"

namespace zelbra::platform::x11 {
namespace {
enum class Sent { KeyDown, KeyUp, ButtonDown, ButtonUp, Moved };
// True when the synthesizer put this event on the ledger (it is taken off).
bool on_ledger(Sent sent, unsigned detail) {
  using Kind = InjectionLedger::Kind;
  constexpr Kind kinds[] = {Kind::KeyDown, Kind::KeyUp, Kind::ButtonDown, Kind::ButtonUp, Kind::Motion};
  return injection_ledger().consume(kinds[static_cast<int>(sent)], detail);
}
}  // namespace
}  // namespace zelbra::platform::x11
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/x11_media.hpp"

namespace zelbra::platform::x11 {
namespace {

using media::Key;
using media::MouseButton;
using media::NamedKey;
using media::ScrollAxis;

struct Recorded {
  int type = 0;
  int x = 0, y = 0;
  unsigned button = 0;
  unsigned state = 0;
  KeySym sym = NoSymbol;
  unsigned keycode = 0;
};

std::string to_utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

// The character a keysym stands for, as a client would insert it.
std::string text_of(KeySym sym) {
  if (sym == XK_Return) return "\n";
  if (sym == XK_Tab) return "\t";
  if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) return to_utf8(static_cast<char32_t>(sym));
  if ((sym & 0xff000000) == 0x01000000) return to_utf8(static_cast<char32_t>(sym & 0xffffff));
  return {};
}

std::vector<KeySym> keyboard_map(Display* display) {
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(display, &min, &max);
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<KeySym> all(syms, syms + static_cast<std::size_t>(per) * static_cast<std::size_t>(max - min + 1));
  XFree(syms);
  return all;
}

class TestWindow {
 public:
  TestWindow() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                            StructureNotifyMask | FocusChangeMask;
    window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0,
                            static_cast<unsigned>(DisplayWidth(display_, screen)),
                            static_cast<unsigned>(DisplayHeight(display_, screen)), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window_);
    wait_for([](const Recorded& e) { return e.type == MapNotify; });
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    wait_for([](const Recorded& e) { return e.type == FocusIn; });
    events_.clear();
  }
  ~TestWindow() {
    if (display_) XCloseDisplay(display_);
  }

  Display* display() const { return display_; }
  std::vector<Recorded>& events() { return events_; }

  // Pumps events until one matches, for up to twenty seconds: typing past the spare
  // keys waits out their hold time.
  bool wait_for(const std::function<bool(const Recorded&)>& match) {
    std::size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      for (; seen < events_.size(); ++seen)
        if (match(events_[seen])) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (XPending(display_) == 0) {
        XSync(display_, False);
        if (XPending(display_) == 0) {
          struct timespec pause {0, 2'000'000};
          nanosleep(&pause, nullptr);
          continue;
        }
      }
      XEvent event;
      XNextEvent(display_, &event);
      record(event);
    }
  }

  // The text the key presses so far typed.
  std::string typed() const {
    std::string out;
    for (const auto& e : events_)
      if (e.type == KeyPress) out += text_of(e.sym);
    return out;
  }

 private:
  void record(XEvent& event) {
    Recorded r;
    r.type = event.type;
    switch (event.type) {
      case MotionNotify:
        r.x = event.xmotion.x_root;
        r.y = event.xmotion.y_root;
        break;
      case ButtonPress:
      case ButtonRelease:
        r.button = event.xbutton.button;
        r.state = event.xbutton.state;
        break;
      case KeyPress:
      case KeyRelease: {
        char buffer[32];
        XLookupString(&event.xkey, buffer, sizeof buffer, &r.sym, nullptr);
        r.state = event.xkey.state;
        r.keycode = event.xkey.keycode;
        break;
      }
      case MappingNotify:
        // What Xlib clients do, so the next key reads with the new map.
        XRefreshKeyboardMapping(&event.xmapping);
        break;
      default: break;
    }
    events_.push_back(r);
  }

  Display* display_ = nullptr;
  Window window_ = None;
  std::vector<Recorded> events_;
};

class InputSynthesizerX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window.display());
    auto created = create_input_synthesizer();
    ASSERT_TRUE(created) << created.error();
    synth = std::move(*created);
  }

  std::size_t count(int type, unsigned button) {
    std::size_t n = 0;
    for (const auto& e : window.events())
      if (e.type == type && e.button == button) ++n;
    return n;
  }

  TestWindow window;
  std::unique_ptr<media::InputSynthesizer> synth;
};

TEST_F(InputSynthesizerX11, MovesThePointerToTheGivenPixel) {
  for (media::PixelPoint point : {media::PixelPoint{100, 200}, {1919, 1079}, {0, 0}, {960, 540}}) {
    ASSERT_TRUE(synth->move_pointer(point));
    EXPECT_TRUE(window.wait_for([&](const Recorded& e) {
      return e.type == MotionNotify && e.x == point.x && e.y == point.y;
    })) << point.x << "," << point.y;
  }
  // Far outside the screen: stays at its edge rather than wrapping around.
  ASSERT_TRUE(synth->move_pointer({70000, -70000}));
  EXPECT_TRUE(window.wait_for([](const Recorded& e) { return e.type == MotionNotify && e.x == 1919 && e.y == 0; }));
}

TEST_F(InputSynthesizerX11, PressesAndReleasesEachButton) {
  ASSERT_TRUE(synth->move_pointer({300, 300}));
  const std::pair<MouseButton, unsigned> cases[] = {
      {MouseButton::Left, 1}, {MouseButton::Middle, 2}, {MouseButton::Right, 3}};
  for (auto [button, number] : cases) {
    ASSERT_TRUE(synth->press_button(button));
    ASSERT_TRUE(synth->release_button(button));
    EXPECT_TRUE(window.wait_for([n = number](const Recorded& e) { return e.type == ButtonRelease && e.button == n; }));
    EXPECT_EQ(count(ButtonPress, number), 1u) << number;
  }
}

TEST_F(InputSynthesizerX11, ScrollsOneClickPerStepOnTheWheelButtons) {
  ASSERT_TRUE(synth->move_pointer({400, 400}));
  ASSERT_TRUE(synth->scroll(ScrollAxis::Vertical, 3));    // down
  ASSERT_TRUE(synth->scroll(ScrollAxis::Vertical, -2));   // up
  ASSERT_TRUE(synth->scroll(ScrollAxis::Horizontal, 4));  // right
  ASSERT_TRUE(synth->scroll(ScrollAxis::Horizontal, -1));  // left
  ASSERT_TRUE(synth->scroll(ScrollAxis::Vertical, 0));
  ASSERT_TRUE(synth->scroll(ScrollAxis::Vertical, 1'000'000));  // capped, not a million clicks
  ASSERT_TRUE(synth->press_button(MouseButton::Left));  // a marker after the last scroll
  ASSERT_TRUE(window.wait_for([](const Recorded& e) { return e.type == ButtonPress && e.button == 1; }));
  ASSERT_TRUE(synth->release_button(MouseButton::Left));
  EXPECT_EQ(count(ButtonPress, 4), 2u);
  EXPECT_EQ(count(ButtonPress, 6), 1u);
  EXPECT_EQ(count(ButtonPress, 7), 4u);
  EXPECT_EQ(count(ButtonRelease, 7), 4u);
  EXPECT_GT(count(ButtonPress, 5), 3u);
  EXPECT_LE(count(ButtonPress, 5), 3u + 1000u);
}

TEST_F(InputSynthesizerX11, NamedAndCharacterKeysArriveWithTheirModifiers) {
  struct Case {
    std::vector<Key> keys;  // pressed in order, released in reverse
    KeySym expected;        // what the last key reads as
    unsigned state;         // modifiers on its press
  };
  const Case cases[] = {
      {{NamedKey::Return}, XK_Return, 0},
      {{NamedKey::Backspace}, XK_BackSpace, 0},
      {{NamedKey::PageDown}, XK_Next, 0},
      {{NamedKey::ArrowUp}, XK_Up, 0},
      {{NamedKey::F7}, XK_F7, 0},
      {{NamedKey::F12}, XK_F12, 0},
      {{U'a'}, XK_a, 0},
      {{U'5'}, XK_5, 0},
      {{U'/'}, XK_slash, 0},
      {{NamedKey::Shift, U'a'}, XK_A, ShiftMask},
      {{NamedKey::Shift, U'1'}, XK_exclam, ShiftMask},
      {{NamedKey::Control, U'c'}, XK_c, ControlMask},
      {{NamedKey::Alt, U'x'}, XK_x, Mod1Mask},
      {{NamedKey::Control, NamedKey::Shift, U'z'}, XK_Z, ControlMask | ShiftMask},
  };
  for (const auto& c : cases) {
    window.events().clear();
    for (const auto& key : c.keys) ASSERT_TRUE(synth->press_key(key));
    for (auto it = c.keys.rbegin(); it != c.keys.rend(); ++it) ASSERT_TRUE(synth->release_key(*it));
    const KeySym expected = c.expected;
    ASSERT_TRUE(window.wait_for([&](const Recorded& e) { return e.type == KeyPress && e.sym == expected; }))
        << XKeysymToString(expected);
    for (const auto& e : window.events())
      if (e.type == KeyPress && e.sym == expected) {
        EXPECT_EQ(e.state, c.state) << XKeysymToString(expected);
      }
    // Every key went up again.
    std::size_t presses = 0, releases = 0;
    EXPECT_TRUE(window.wait_for([&](const Recorded& e) {
      presses += e.type == KeyPress;
      releases += e.type == KeyRelease;
      return releases == c.keys.size();
    }));
    EXPECT_EQ(presses, c.keys.size());
  }
}

TEST_F(InputSynthesizerX11, MetaIsTheSuperKey) {
  ASSERT_TRUE(synth->press_key(NamedKey::Meta));
  ASSERT_TRUE(synth->release_key(NamedKey::Meta));
  EXPECT_TRUE(window.wait_for([](const Recorded& e) { return e.type == KeyRelease && e.sym == XK_Super_L; }));
}

TEST_F(InputSynthesizerX11, ACharacterWithoutAKeyCannotBePressed) {
  auto pressed = synth->press_key(U'ż');
  ASSERT_FALSE(pressed);
  EXPECT_NE(pressed.error().find("U+017C"), std::string::npos) << pressed.error();
}

TEST_F(InputSynthesizerX11, TypesTextWithShiftAndCharactersTheLayoutLacks) {
  const auto map_before = keyboard_map(window.display());
  const std::string text = "Zażółć gęślą jaźń! ÓŁ\tok\r\n€";
  ASSERT_TRUE(synth->type_text(text));
  const std::string expected = "Zażółć gęślą jaźń! ÓŁ\tok\n€";
  EXPECT_TRUE(window.wait_for([&](const Recorded&) { return window.typed().size() >= expected.size(); }));
  EXPECT_EQ(window.typed(), expected);
  // Characters typed with Shift carry it; the others do not.
  for (const auto& e : window.events()) {
    if (e.type != KeyPress) continue;
    if (e.sym == XK_Z || e.sym == XK_exclam) {
      EXPECT_TRUE(e.state & ShiftMask);
    } else if (e.sym == XK_a) {
      EXPECT_FALSE(e.state & ShiftMask);
    }
  }

  // The borrowed key codes are put back once idle.
  bool restored = false;
  for (int i = 0; i < 100 && !restored; ++i) {
    restored = keyboard_map(window.display()) == map_before;
    if (!restored) {
      struct timespec pause {0, 50'000'000};
      nanosleep(&pause, nullptr);
    }
  }
  EXPECT_TRUE(restored);
  // And typing again works on the restored map.
  window.events().clear();
  ASSERT_TRUE(synth->type_text("źdźbło"));
  EXPECT_TRUE(window.wait_for([&](const Recorded&) { return window.typed() == "źdźbło"; })) << window.typed();
}

TEST_F(InputSynthesizerX11, MoreCharactersThanSpareKeysAreTypedInOrder) {
  // 40 Cyrillic letters, more than the spare key codes borrowed at once (Xvfb's map
  // has about twenty blank ones): the oldest are taken over once idle. The window
  // reads along, as a real client would.
  std::string text;
  for (char32_t cp = 0x410; cp < 0x438; ++cp) text += to_utf8(cp);
  std::thread reader([&] { window.wait_for([&](const Recorded&) { return window.typed().size() >= text.size(); }); });
  auto typed = synth->type_text(text);
  reader.join();
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(window.typed(), text);
}

TEST_F(InputSynthesizerX11, KeysAnotherProgramAddsToTheMapAreUsed) {
  // A Polish layout names its letters by legacy keysyms; here on a key code that was
  // blank, as another program would remap it.
  Display* d = window.display();
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  const auto map = keyboard_map(d);
  const auto per = map.size() / static_cast<std::size_t>(max - min + 1);
  int blank = 0;
  for (int code = min; code <= max; ++code) {
    bool empty = true;
    for (std::size_t c = 0; c < per; ++c) empty = empty && map[static_cast<std::size_t>(code - min) * per + c] == NoSymbol;
    if (empty) blank = code;
  }
  ASSERT_NE(blank, 0);
  KeySym polish[2] = {XK_zabovedot, XK_Zabovedot};
  XChangeKeyboardMapping(d, blank, 2, polish, 1);
  XSync(d, False);

  ASSERT_TRUE(synth->press_key(U'ż'));
  ASSERT_TRUE(synth->release_key(U'ż'));
  ASSERT_TRUE(synth->type_text("Ż"));
  ASSERT_TRUE(window.wait_for([](const Recorded& e) { return e.type == KeyRelease && e.sym == XK_Shift_L; }));
  std::vector<std::pair<unsigned, KeySym>> pressed;
  for (const auto& e : window.events())
    if (e.type == KeyPress && e.sym != XK_Shift_L) pressed.emplace_back(e.keycode, e.sym);
  const std::vector<std::pair<unsigned, KeySym>> expected = {{static_cast<unsigned>(blank), XK_zabovedot},
                                                             {static_cast<unsigned>(blank), XK_Zabovedot}};
  EXPECT_EQ(pressed, expected);
  KeySym none = NoSymbol;
  XChangeKeyboardMapping(d, blank, 1, &none, 1);
  XSync(d, False);
}

TEST_F(InputSynthesizerX11, BadTextIsRefusedBeforeAnythingIsTyped) {
  for (std::string_view text : {std::string_view("ab\xff"), std::string_view("ab\x07"), std::string_view("a\x7f")}) {
    auto typed = synth->type_text(text);
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.kind(), ErrorKind::Malformed);
  }
  ASSERT_TRUE(synth->type_text(""));
  ASSERT_TRUE(synth->type_text("q"));
  ASSERT_TRUE(window.wait_for([](const Recorded& e) { return e.type == KeyRelease && e.sym == XK_q; }));
  EXPECT_EQ(window.typed(), "q");
}

TEST_F(InputSynthesizerX11, PasteSendsControlV) {
  ASSERT_TRUE(synth->paste());
  ASSERT_TRUE(window.wait_for([](const Recorded& e) { return e.type == KeyRelease && e.sym == XK_Control_L; }));
  bool seen = false;
  for (const auto& e : window.events())
    if (e.type == KeyPress && e.sym == XK_v) {
      seen = true;
      EXPECT_EQ(e.state, static_cast<unsigned>(ControlMask));
    }
  EXPECT_TRUE(seen);
}

TEST_F(InputSynthesizerX11, DestroyingReleasesWhatIsStillHeld) {
  ASSERT_TRUE(synth->move_pointer({500, 500}));
  ASSERT_TRUE(synth->press_key(NamedKey::Shift));
  ASSERT_TRUE(synth->press_key(U'k'));
  ASSERT_TRUE(synth->press_button(MouseButton::Right));
  ASSERT_TRUE(synth->press_key(U'j'));
  ASSERT_TRUE(synth->release_key(U'j'));
  synth.reset();
  EXPECT_TRUE(window.wait_for([](const Recorded& e) { return e.type == KeyRelease && e.sym == XK_Shift_L; }));
  EXPECT_TRUE(window.wait_for([](const Recorded& e) { return e.type == ButtonRelease && e.button == 3; }));
  std::size_t k_up = 0, j_up = 0;
  for (const auto& e : window.events()) {
    if (e.type != KeyRelease) continue;
    k_up += e.sym == XK_k || e.sym == XK_K;
    j_up += e.sym == XK_j || e.sym == XK_J;
  }
  EXPECT_EQ(k_up, 1u);
  EXPECT_EQ(j_up, 1u) << "a key released by the caller is not released again";
}

// Keys the server has down (any source) and the pointer's button mask.
std::vector<unsigned> keys_down(Display* display) {
  XSync(display, False);
  char keys[32];
  XQueryKeymap(display, keys);
  std::vector<unsigned> down;
  for (unsigned code = 0; code < 256; ++code)
    if (keys[code / 8] & (1 << (code % 8))) down.push_back(code);
  return down;
}

unsigned buttons_down(Display* display) {
  Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

TEST_F(InputSynthesizerX11, ReleaseAllLeavesNoKeyOrButtonDown) {
  Display* d = window.display();
  ASSERT_TRUE(synth->move_pointer({600, 600}));
  ASSERT_TRUE(synth->press_key(U'g'));
  ASSERT_TRUE(synth->press_key(NamedKey::Control));
  ASSERT_TRUE(synth->press_button(MouseButton::Left));
  ASSERT_EQ(keys_down(d).size(), 2u);
  ASSERT_NE(buttons_down(d) & Button1Mask, 0u);

  ASSERT_TRUE(synth->release_all());
  EXPECT_EQ(keys_down(d), std::vector<unsigned>{});
  EXPECT_EQ(buttons_down(d), 0u);
  // Forgotten, too: a second release sends nothing more.
  ASSERT_TRUE(window.wait_for([](const Recorded& e) { return e.type == ButtonRelease && e.button == 1; }));
  const auto seen = window.events().size();
  ASSERT_TRUE(synth->release_all());
  ASSERT_TRUE(synth->move_pointer({601, 601}));  // a marker
  ASSERT_TRUE(window.wait_for([](const Recorded& e) { return e.type == MotionNotify && e.x == 601; }));
  for (std::size_t i = seen; i < window.events().size(); ++i) {
    EXPECT_NE(window.events()[i].type, KeyRelease);
    EXPECT_NE(window.events()[i].type, ButtonRelease);
  }
}

TEST_F(InputSynthesizerX11, TypingWaitingForASpareKeyStopsAtOnce) {
  // Far more off-layout characters than spare key codes: typing them all waits out
  // the spare keys' hold time several times over.
  std::string text;
  for (char32_t cp = 0x4e00; cp < 0x4e00 + 200; ++cp) text += to_utf8(cp);
  std::stop_source stop;
  auto typing = std::async(std::launch::async, [&] { return synth->type_text(text, stop.get_token()); });
  // By now the first spare keys are used up and it waits for them.
  ASSERT_EQ(typing.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);
  const auto stopped_at = std::chrono::steady_clock::now();
  stop.request_stop();
  ASSERT_EQ(typing.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - stopped_at;
  EXPECT_LT(took, std::chrono::milliseconds(1500));  // the hold time is 3 s
  const auto typed = typing.get();
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.kind(), ErrorKind::Cancelled);
  EXPECT_EQ(keys_down(window.display()), std::vector<unsigned>{});
  // It types again afterwards (after what was typed before the stop, still arriving).
  window.events().clear();
  ASSERT_TRUE(synth->type_text("ok"));
  EXPECT_TRUE(window.wait_for([&](const Recorded&) { return window.typed().ends_with("ok"); }));
}

TEST_F(InputSynthesizerX11, EveryFakeEventIsOnTheLedgerFirst) {
  // Entries of earlier tests have expired by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  Display* d = window.display();
  const unsigned a = XKeysymToKeycode(d, XK_a);
  const unsigned b = XKeysymToKeycode(d, XK_b);
  ASSERT_TRUE(synth->move_pointer({10, 10}));
  ASSERT_TRUE(synth->press_button(MouseButton::Right));
  ASSERT_TRUE(synth->release_button(MouseButton::Right));
  ASSERT_TRUE(synth->scroll(ScrollAxis::Horizontal, -2));
  ASSERT_TRUE(synth->press_key(U'a'));
  ASSERT_TRUE(synth->release_key(U'a'));
  ASSERT_TRUE(synth->type_text("b"));
  struct Expected {
    Sent sent;
    unsigned detail;
  };
  const Expected expected[] = {
      {Sent::Moved, 0},     {Sent::ButtonDown, 3}, {Sent::ButtonUp, 3}, {Sent::ButtonDown, 6}, {Sent::ButtonUp, 6},
      {Sent::ButtonDown, 6}, {Sent::ButtonUp, 6},  {Sent::KeyDown, a},  {Sent::KeyUp, a},      {Sent::KeyDown, b},
      {Sent::KeyUp, b},
  };
  for (const auto& e : expected) EXPECT_TRUE(on_ledger(e.sent, e.detail)) << static_cast<int>(e.sent) << " " << e.detail;
  // Each once: nothing of it is left.
  EXPECT_FALSE(on_ledger(Sent::ButtonDown, 6));
  EXPECT_FALSE(on_ledger(Sent::KeyDown, a));
}

// Runs setxkbmap on the test's display; true when it worked.
bool set_layouts(const char* layouts) {
  const std::string command = std::string("setxkbmap -layout ") + layouts + " 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

TEST(InputSynthesizerX11Layouts, CharactersComeFromTheActiveGroup) {
  // The second layout swaps Z and Y: looked up in the first group, "zy" would come
  // out as "yz".
  ASSERT_TRUE(set_layouts("us,de"));
  struct Restore {
    ~Restore() {
      if (Display* d = XOpenDisplay(nullptr)) {
        XkbLockGroup(d, XkbUseCoreKbd, 0);
        XSync(d, False);
        XCloseDisplay(d);
      }
      set_layouts("us");
    }
  } restore;
  TestWindow window;
  ASSERT_TRUE(window.display());
  auto created = create_input_synthesizer();
  ASSERT_TRUE(created) << created.error();
  auto& synth = *created;

  ASSERT_TRUE(XkbLockGroup(window.display(), XkbUseCoreKbd, 1));
  XSync(window.display(), False);
  ASSERT_TRUE(synth->type_text("zyö"));
  EXPECT_TRUE(window.wait_for([](const Recorded& e) { return e.type == KeyRelease && e.sym == XK_odiaeresis; }));
  EXPECT_EQ(window.typed(), "zyö");
  // A key pressed by character too.
  window.events().clear();
  ASSERT_TRUE(synth->press_key(U'y'));
  ASSERT_TRUE(synth->release_key(U'y'));
  EXPECT_TRUE(window.wait_for([](const Recorded& e) { return e.type == KeyRelease && e.sym == XK_y; }));
  EXPECT_EQ(window.typed(), "y");

  // Back in the first group, the first layout's keys again.
  XkbLockGroup(window.display(), XkbUseCoreKbd, 0);
  XSync(window.display(), False);
  window.events().clear();
  ASSERT_TRUE(synth->type_text("zy"));
  EXPECT_TRUE(window.wait_for([&](const Recorded&) { return window.typed().size() >= 2; }));
  EXPECT_EQ(window.typed(), "zy");
}

TEST(InputSynthesizerX11NoXTest, IsUnavailableWithTheReason) {
  // A server of its own without the testing extensions; it picks a free display
  // number and tells it through a pipe once it accepts connections.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t server = fork();
  if (server == 0) {
    close(ready[0]);
    const std::string fd = std::to_string(ready[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-tst", "-nolisten", "tcp", "-screen", "0", "640x480x24",
           nullptr);
    _exit(127);
  }
  close(ready[1]);
  std::string number;
  char c;
  while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  close(ready[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";

  const char* saved = std::getenv("DISPLAY");
  const std::string restore = saved ? saved : "";
  const char* saved_auth = std::getenv("XAUTHORITY");
  const std::string restore_auth = saved_auth ? saved_auth : "";
  setenv("DISPLAY", (":" + number).c_str(), 1);
  unsetenv("XAUTHORITY");  // this server has no access control
  auto created = create_input_synthesizer();
  setenv("DISPLAY", restore.c_str(), 1);
  if (saved_auth) setenv("XAUTHORITY", restore_auth.c_str(), 1);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);

  ASSERT_FALSE(created);
  EXPECT_EQ(created.kind(), ErrorKind::Unavailable);
  EXPECT_NE(created.error().find("XTest"), std::string::npos) << created.error();
}

}  // namespace
}  // namespace zelbra::platform::x11
