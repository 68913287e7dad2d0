// The local-input watch against a real X server. The test plays the student with an
// XTest client of its own: its events come from the same XTEST devices as the app's
// injected ones, but they are not in the injection ledger. Another window holds the
// focus throughout, so the watch must see keys that go elsewhere.
// The ledger and gtest first: Xlib's macros (KeyPress, None, Bool) break their headers.
#include "platform/linux/x11/injection_ledger.hpp"

namespace zelbra::platform::x11 {
namespace {
// What the synthesizer writes right before it sends each fake event.
void note_injected_key(unsigned code, bool press) {
  injection_ledger().record(press ? InjectionLedger::Kind::KeyDown : InjectionLedger::Kind::KeyUp, code);
}
void note_injected_button(unsigned button, bool press) {
  injection_ledger().record(press ? InjectionLedger::Kind::ButtonDown : InjectionLedger::Kind::ButtonUp,
                            button);
}
void note_injected_motion() { injection_ledger().record(InjectionLedger::Kind::Motion, 0); }
}  // namespace
}  // namespace zelbra::platform::x11

#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/x11_media.hpp"

namespace zelbra::platform::x11 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const bool kThreadsInitialised = (init_threads(), true);

// What the callbacks reported, with the moments of the chord's calls.
class Reports {
 public:
  media::LocalInputCallbacks callbacks() {
    return {[this] {
              std::lock_guard lock(mutex_);
              chords_.push_back(Clock::now());
              changed_.notify_all();
            },
            [this] {
              std::lock_guard lock(mutex_);
              ++activity_;
              changed_.notify_all();
            }};
  }
  std::vector<Clock::time_point> chords() {
    std::lock_guard lock(mutex_);
    return chords_;
  }
  int activity() {
    std::lock_guard lock(mutex_);
    return activity_;
  }
  bool wait_for(const std::function<bool(const std::vector<Clock::time_point>&, int)>& done,
                std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(chords_, activity_); });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Clock::time_point> chords_;
  int activity_ = 0;
};

// The student's keyboard and mouse: an XTest client that does not record in the
// ledger, unless asked to (then it sends exactly what the synthesizer would).
class Student {
 public:
  Student() : display_(XOpenDisplay(nullptr)) {}
  ~Student() {
    if (display_) XCloseDisplay(display_);
  }
  Display* display() const { return display_; }
  unsigned code(KeySym sym) const { return XKeysymToKeycode(display_, sym); }

  void key(KeySym sym, bool pressed, bool as_teacher = false) {
    const unsigned keycode = code(sym);
    if (as_teacher) note_injected_key(keycode, pressed);
    XTestFakeKeyEvent(display_, keycode, pressed ? True : False, CurrentTime);
    XSync(display_, False);
  }
  void button(unsigned number, bool pressed, bool as_teacher = false) {
    if (as_teacher) note_injected_button(number, pressed);
    XTestFakeButtonEvent(display_, number, pressed ? True : False, CurrentTime);
    XSync(display_, False);
  }
  void move(int x, int y, bool as_teacher = false) {
    if (as_teacher) note_injected_motion();
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

// A window of another program that has the keyboard focus.
class FocusedWindow {
 public:
  FocusedWindow() : display_(XOpenDisplay(nullptr)) {
    if (!display_) return;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), 100, 100, 300, 200, 0, CopyFromParent,
                            InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
    XSync(display_, False);
  }
  ~FocusedWindow() {
    if (display_) XCloseDisplay(display_);
  }
  Display* display() const { return display_; }

 private:
  Display* display_;
  Window window_ = 0;
};

class LocalInputWatchX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kThreadsInitialised);
    ASSERT_TRUE(student_.display());
    ASSERT_TRUE(focus_.display());
    auto created = create_local_input_watch();
    ASSERT_TRUE(created) << created.error();
    watch_ = std::move(*created);
    auto started = watch_->start(reports_.callbacks());
    ASSERT_TRUE(started) << started.error();
    // The watch selects its events before `start` returns; a round trip of the
    // student's connection puts its next events after that.
    XSync(student_.display(), False);
  }
  void TearDown() override {
    if (watch_) watch_->stop();
  }

  // Lets events already sent reach the watch and its rate limit run out.
  void settle() { std::this_thread::sleep_for(300ms); }

  Student student_;
  FocusedWindow focus_;
  Reports reports_;
  std::unique_ptr<media::LocalInputWatch> watch_;
};

TEST_F(LocalInputWatchX11, HoldingCtrlEscTwoSecondsStopsOnceWhereverTheFocusIs) {
  const auto pressed = Clock::now();
  student_.key(XK_Control_L, true);
  student_.key(XK_Escape, true);
  EXPECT_TRUE(reports_.wait_for([](const auto& chords, int) { return !chords.empty(); }, 6s))
      << "the chord did not fire";
  // Auto-repeat of a held Escape, as a keyboard would send it.
  for (int i = 0; i < 5; ++i) {
    student_.key(XK_Escape, true);
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(2500ms);
  student_.key(XK_Escape, false);
  student_.key(XK_Control_L, false);
  const auto chords = reports_.chords();
  ASSERT_EQ(chords.size(), 1u) << "one hold fires once";
  EXPECT_GE(chords[0] - pressed, 1900ms) << "fired before the keys were held two seconds";
  EXPECT_GT(reports_.activity(), 0) << "the student's keys are local activity too";
}

TEST_F(LocalInputWatchX11, AShortHoldDoesNotStop) {
  student_.key(XK_Control_R, true);
  student_.key(XK_Escape, true);
  std::this_thread::sleep_for(1000ms);
  student_.key(XK_Escape, false);
  student_.key(XK_Control_R, false);
  EXPECT_FALSE(reports_.wait_for([](const auto& chords, int) { return !chords.empty(); }, 2500ms));
}

// The other side of the same keys: what the synthesizer sent for the teacher.
TEST_F(LocalInputWatchX11, InputTheAppInjectedIsNotTheStudents) {
  student_.move(500, 500, true);
  student_.key(XK_Control_L, true, true);
  student_.key(XK_Escape, true, true);
  student_.button(1, true, true);
  student_.button(1, false, true);
  student_.button(4, true, true);
  student_.button(4, false, true);
  std::this_thread::sleep_for(2500ms);
  student_.key(XK_Escape, false, true);
  student_.key(XK_Control_L, false, true);
  student_.move(520, 510, true);
  settle();
  EXPECT_TRUE(reports_.chords().empty()) << "the teacher's Ctrl+Esc ended the session";
  EXPECT_EQ(reports_.activity(), 0) << "the teacher's input paused the teacher";

  // The watch was listening all along: the student's own key right after is seen.
  student_.key(XK_a, true);
  student_.key(XK_a, false);
  EXPECT_TRUE(reports_.wait_for([](const auto&, int activity) { return activity > 0; }, 3s));
}

// The teacher holds Control; the student's Escape alone must not complete the chord.
TEST_F(LocalInputWatchX11, TheTeachersControlDoesNotCountForTheStudentsEscape) {
  student_.key(XK_Control_L, true, true);
  student_.key(XK_Escape, true);
  std::this_thread::sleep_for(2500ms);
  student_.key(XK_Escape, false);
  student_.key(XK_Control_L, false, true);
  settle();
  EXPECT_TRUE(reports_.chords().empty());
}

TEST_F(LocalInputWatchX11, EveryKindOfLocalInputIsActivity) {
  struct Case {
    std::string name;
    std::function<void(Student&)> act;
  };
  const std::vector<Case> cases = {
      {"pointer move", [](Student& s) { s.move(700, 400); }},
      {"button press", [](Student& s) { s.button(3, true); }},
      {"button release", [](Student& s) { s.button(3, false); }},
      {"wheel step", [](Student& s) { s.button(5, true), s.button(5, false); }},
      {"key press", [](Student& s) { s.key(XK_b, true); }},
      {"key release", [](Student& s) { s.key(XK_b, false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settle();
    const int before = reports_.activity();
    c.act(student_);
    EXPECT_TRUE(reports_.wait_for([&](const auto&, int activity) { return activity > before; }, 3s));
  }
}

// A burst is reported at most every 100 ms, but its last event is not lost.
TEST_F(LocalInputWatchX11, ABurstOfMotionIsRateLimitedButItsEndIsReported) {
  const auto start = Clock::now();
  for (int i = 0; i < 40; ++i) student_.move(100 + i, 100);
  const auto sent = Clock::now() - start;
  ASSERT_TRUE(reports_.wait_for([](const auto&, int activity) { return activity >= 1; }, 3s));
  settle();
  const int reported = reports_.activity();
  const auto allowed = std::chrono::duration_cast<std::chrono::milliseconds>(sent).count() / 100 + 2;
  EXPECT_LE(reported, allowed) << "40 moves in " << sent.count() << " ns";

  // After a quiet moment: the first move is reported at once, the quick ones after it
  // are held back, and the last of them is still reported once the interval is over,
  // so the teacher's pause counts from the student's real last move.
  student_.move(300, 300);
  for (int i = 1; i <= 3; ++i) student_.move(300 + i, 300);
  EXPECT_TRUE(reports_.wait_for([&](const auto&, int activity) { return activity >= reported + 2; }, 3s));
}

// A window manager or a menu holding a grab does not hide the student's keys.
TEST_F(LocalInputWatchX11, AnotherClientsGrabDoesNotBlockTheChord) {
  Display* grabber = XOpenDisplay(nullptr);
  ASSERT_TRUE(grabber);
  ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync, CurrentTime),
            GrabSuccess);
  ASSERT_EQ(XGrabPointer(grabber, DefaultRootWindow(grabber), False, ButtonPressMask, GrabModeAsync, GrabModeAsync,
                         0, 0, CurrentTime),
            GrabSuccess);
  XSync(grabber, False);
  student_.key(XK_Control_L, true);
  student_.key(XK_Escape, true);
  const bool fired = reports_.wait_for([](const auto& chords, int) { return !chords.empty(); }, 6s);
  student_.key(XK_Escape, false);
  student_.key(XK_Control_L, false);
  XCloseDisplay(grabber);
  EXPECT_TRUE(fired);
}

TEST_F(LocalInputWatchX11, StopJoinsPromptlyAndTheWatchCanStartAgain) {
  // Stopped while the chord's timer is running, and while nothing is due.
  student_.key(XK_Control_L, true);
  student_.key(XK_Escape, true);
  settle();
  auto begin = Clock::now();
  watch_->stop();
  EXPECT_LT(Clock::now() - begin, 1s);
  student_.key(XK_Escape, false);
  student_.key(XK_Control_L, false);
  EXPECT_TRUE(reports_.chords().empty());
  watch_->stop();  // again: nothing to do

  Reports again;
  auto restarted = watch_->start(again.callbacks());
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_FALSE(watch_->start(again.callbacks())) << "a running watch does not start twice";
  student_.move(640, 480);
  EXPECT_TRUE(again.wait_for([](const auto&, int activity) { return activity > 0; }, 3s));
  begin = Clock::now();
  watch_.reset();  // destroying it stops it
  EXPECT_LT(Clock::now() - begin, 1s);
}

// The keyboard map is followed: a key remapped to Escape while the watch runs counts.
TEST_F(LocalInputWatchX11, AKeyRemappedToEscapeCounts) {
  Display* display = student_.display();
  // The watch reads the map at its first key, so one goes before the change.
  student_.key(XK_d, true);
  student_.key(XK_d, false);
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(display, &min, &max);
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(min), max - min + 1, &per);
  int spare = 0;
  for (int code = max; code >= min && !spare; --code) {
    bool empty = true;
    for (int i = 0; i < per; ++i) empty = empty && syms[(code - min) * per + i] == NoSymbol;
    if (empty) spare = code;
  }
  XFree(syms);
  ASSERT_NE(spare, 0) << "no key code without symbols";
  KeySym escape = XK_Escape;
  XChangeKeyboardMapping(display, spare, 1, &escape, 1);
  XSync(display, False);
  struct Restore {
    Display* display;
    int code;
    ~Restore() {
      KeySym none = NoSymbol;
      XChangeKeyboardMapping(display, code, 1, &none, 1);
      XSync(display, False);
    }
  } restore{display, spare};
  settle();

  student_.key(XK_Control_L, true);
  XTestFakeKeyEvent(display, static_cast<unsigned>(spare), True, CurrentTime);
  XSync(display, False);
  const bool fired = reports_.wait_for([](const auto& chords, int) { return !chords.empty(); }, 6s);
  XTestFakeKeyEvent(display, static_cast<unsigned>(spare), False, CurrentTime);
  student_.key(XK_Control_L, false);
  EXPECT_TRUE(fired);
}

// A master device added while the watch runs (a second seat's cursor) brings XTEST
// devices of its own; the teacher's events through them are still the teacher's.
TEST_F(LocalInputWatchX11, XTestDevicesAddedLaterAreKnown) {
  Display* display = student_.display();
  XIAddMasterInfo add{};
  add.type = XIAddMaster;
  add.name = const_cast<char*>("second seat");
  add.send_core = True;
  add.enable = True;
  ASSERT_EQ(XIChangeHierarchy(display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1), Success);
  XSync(display, False);
  int count = 0, pointer = -1;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllMasterDevices, &count);
  for (int i = 0; i < count; ++i)
    if (devices[i].use == XIMasterPointer && std::string(devices[i].name) == "second seat pointer")
      pointer = devices[i].deviceid;
  XIFreeDeviceInfo(devices);
  ASSERT_NE(pointer, -1);
  // Removed again whatever happens, so later tests see the usual devices.
  struct RemoveSeat {
    Display* display;
    int pointer;
    ~RemoveSeat() {
      XIRemoveMasterInfo remove{};
      remove.type = XIRemoveMaster;
      remove.deviceid = pointer;
      remove.return_mode = XIFloating;
      XIChangeHierarchy(display, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
      XSync(display, False);
    }
  } remove_seat{display, pointer};
  // The student's connection now sends its XTest events through the new seat.
  ASSERT_EQ(XISetClientPointer(display, 0, pointer), Success);
  XSync(display, False);

  student_.move(900, 600, true);
  student_.key(XK_c, true, true);
  student_.key(XK_c, false, true);
  settle();
  EXPECT_EQ(reports_.activity(), 0) << "the teacher's input through the new seat counted as the student's";
  student_.move(910, 610);
  EXPECT_TRUE(reports_.wait_for([](const auto&, int activity) { return activity > 0; }, 3s));
}

// Input while the watch is stopped (between two control sessions) is neither queued
// for it nor reported when it starts again.
TEST_F(LocalInputWatchX11, InputWhileStoppedIsNotReportedLater) {
  watch_->stop();
  student_.move(800, 300);
  student_.key(XK_e, true);
  student_.key(XK_e, false);
  Reports again;
  auto restarted = watch_->start(again.callbacks());
  ASSERT_TRUE(restarted) << restarted.error();
  EXPECT_FALSE(again.wait_for([](const auto&, int activity) { return activity > 0; }, 500ms));
  student_.move(810, 300);
  EXPECT_TRUE(again.wait_for([](const auto&, int activity) { return activity > 0; }, 3s));
}

TEST(LocalInputWatchX11NoDisplay, IsUnavailable) {
  const char* saved = std::getenv("DISPLAY");
  const std::string restore = saved ? saved : "";
  setenv("DISPLAY", ":987", 1);
  auto created = create_local_input_watch();
  setenv("DISPLAY", restore.c_str(), 1);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.kind(), ErrorKind::Unavailable);
  EXPECT_NE(created.error().find("no X display"), std::string::npos) << created.error();
}

}  // namespace
}  // namespace zelbra::platform::x11
