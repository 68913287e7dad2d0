/*
 * Drives an InputInjector with a recording fake in place of the real synthesizer and compares the
 * calls it makes, as text lines in exact order, with the expected ones. An action goes through
 * inject, which may press or release modifiers first, split or drop work, and then reaches the
 * fake; the returned result carries an error or notes, and the log capture holds what was
 * reported. The injector keeps state between events (held modifiers, wheel fractions, drop count,
 * epoch), so the steps inside a test depend on their order. The last tests interrupt pastes from a
 * second thread, and a few check the free helpers for coordinates, text and notices.
 */
#include "media/input_injector.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "support/fake_clipboard.hpp"
#include "support/fake_synthesizer.hpp"

namespace zelbra::media {
namespace {

using Calls = std::vector<std::string>;

// Half and quarter fractions of this size are whole pixels, so the expected coordinates don't
// depend on rounding: 0.5 gives 960,540 and 0.25 of the height gives 270.
constexpr FrameSize kScreen{1920, 1080};

// The injector's log records as "LEVEL message fields", without time stamp and target.
std::vector<std::string> input_records(const log::Capture& capture) {
  // The surrounding spaces and the colon are part of the match, so lines logged under other
  // targets are left out and the message starts right after it.
  constexpr std::string_view target = " zelbra_desktop_lib::input: ";
  std::vector<std::string> records;
  for (const auto& line : capture.lines()) {
    const auto at = line.find(target);
    if (at == std::string::npos) continue;
    std::string level = line.substr(0, at);
    // The level is the last word before the target, so whatever precedes it, such as the time
    // stamp, is cut off. Without a space, find_last_of gives npos, which wraps to 0 when 1 is
    // added, and the whole string is kept.
    level = level.substr(level.find_last_of(' ') + 1);
    records.push_back(level + " " + line.substr(at + target.size()));
  }
  return records;
}

InputEvent event(InputAction action) { return InputEvent{std::move(action), 1, 1}; }

// The arguments are positional: ctrl, shift, alt, meta. The expected calls press and release
// modifiers in this same order.
Modifiers mods(bool ctrl, bool shift, bool alt, bool meta) { return Modifiers{ctrl, shift, alt, meta}; }

// Member order matters. The injector is built from input and clipboard, so they must be declared
// before it, and capture comes earlier too, so that it is already running when the injector is
// built and outlives it. No test body needs to create the synthesizer: the first injected event
// does so and logs the "gotowy" record that heads the expected logs.
class InjectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeInput> input = std::make_shared<testing::FakeInput>();
  std::shared_ptr<testing::FakeClipboard> clipboard = std::make_shared<testing::FakeClipboard>();
  log::Capture capture;
  InputInjector injector{testing::fake_synthesizer_factory(input), clipboard, std::chrono::milliseconds(1)};

  // Injects and returns the synthesizer calls it made.
  Calls run(InputAction action, FrameSize screen = kScreen) {
    // Only the fake's record is emptied. What the injector believes is held, and its wheel
    // fractions, carry over from one run to the next, which many tests rely on.
    input->clear();
    const auto result = injector.inject(event(std::move(action)), screen);
    EXPECT_TRUE(result.ok()) << result.error();
    return input->calls();
  }
  // The calls are cleared before the injection and not after, so a test can still read from
  // input->calls() how far the failed action got.
  std::string run_failing(InputAction action) {
    input->clear();
    const auto result = injector.inject(event(std::move(action)), kScreen);
    EXPECT_FALSE(result.ok());
    return result.ok() ? "" : result.error();
  }
};

TEST(MapToScreen, ClampsTruncatesAndSaturates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float x, y;
    FrameSize screen;
    PixelPoint expected;
  };
  // Each coordinate is clamped to 0..1, multiplied by the size and truncated. 0.99999994 * 1920 is
  // just under 1920 and gives 1919; 0.0005 * 1080 is 0.54 and gives 0. NaN of either sign counts
  // as 0, infinities clamp to the nearer edge, and a width above the signed 32-bit range saturates
  // at 2147483647.
  const std::vector<Case> cases = {
      {0.5f, 0.25f, {1920, 1080}, {960, 270}},
      {1.0f, 1.0f, {1920, 1080}, {1920, 1080}},  // one past the last column, as the controller means the edge
      {-0.5f, 2.0f, {1920, 1080}, {0, 1080}},
      {nan, -nan, {1920, 1080}, {0, 0}},
      {inf, -inf, {1920, 1080}, {1920, 0}},
      {0.99999994f, 0.0005f, {1920, 1080}, {1919, 0}},  // truncated, not rounded
      {1.0f, 0.5f, {4294967295u, 0}, {2147483647, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.x) + "," + ::testing::PrintToString(c.y));
    EXPECT_EQ(map_to_screen(c.x, c.y, c.screen), c.expected);
  }
}

TEST_F(InjectorTest, PointerAndButtons) {
  EXPECT_EQ(run(input::MouseMove{0.5f, 0.25f}), (Calls{"move 960,270"}));
  EXPECT_EQ(run(input::MouseMove{0.5f, 0.5f}, FrameSize{1512, 982}), (Calls{"move 756,491"}));
  // A button event carries its own position, so the pointer moves there before the button changes.
  // Buttons 0, 1 and 2 are left, middle and right; other numbers, here 7 and 255, act as left.
  EXPECT_EQ(run(input::MouseDown{0, 0, 0}), (Calls{"move 0,0", "press_button left"}));
  EXPECT_EQ(run(input::MouseDown{1, 1, 1}), (Calls{"move 1920,1080", "press_button middle"}));
  EXPECT_EQ(run(input::MouseUp{0.5f, 0.5f, 2}), (Calls{"move 960,540", "release_button right"}));
  EXPECT_EQ(run(input::MouseUp{0, 0, 7}), (Calls{"move 0,0", "release_button left"}));
  EXPECT_EQ(run(input::MouseDown{0, 0, 255}), (Calls{"move 0,0", "press_button left"}));
}

TEST(InjectorWheel, FractionsWaitUntilTheyMakeAWholeStep) {
  struct Case {
    std::string name;
    std::vector<input::Wheel> messages;
    std::vector<Calls> calls;  // per message
  };
  // Wheel holds the horizontal amount first and the vertical second, but the vertical scroll is
  // sent first. Each axis sums its own fraction and truncates toward zero: horizontally 2.5 sends
  // 2 and keeps 0.5, another 0.5 makes 1, then -1.75 sends -1 and keeps -0.75, which -0.25
  // completes to -1. A huge value is sent once at the 32-bit limit with no backlog, and a NaN
  // sends nothing and does not spoil later sums.
  const std::vector<Case> cases = {
      {"down", {{0, 0.6f}, {0, 0.6f}}, {{}, {"scroll vertical 1"}}},
      {"up", {{0, -0.6f}, {0, -0.6f}}, {{}, {"scroll vertical -1"}}},
      {"thirds", {{0, 0.4f}, {0, 0.4f}, {0, 0.4f}, {0, 0.8f}},
       {{}, {}, {"scroll vertical 1"}, {"scroll vertical 1"}}},  // 0.2 was kept for the last one
      {"vertical first", {{2.5f, -3.0f}, {0.5f, 0}, {-1.75f, 0}, {-0.25f, 0}},
       {{"scroll vertical -3", "scroll horizontal 2"}, {"scroll horizontal 1"}, {"scroll horizontal -1"},
        {"scroll horizontal -1"}}},
      {"huge values saturate once and leave only the fraction",
       {{-3e38f, 3e38f}, {0.5f, 0.5f}, {0, std::numeric_limits<float>::quiet_NaN()}, {0.5f, 1.0f}},
       {{"scroll vertical 2147483647", "scroll horizontal -2147483648"}, {}, {},
        {"scroll vertical 1", "scroll horizontal 1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto input = std::make_shared<testing::FakeInput>();
    // A new injector for each case, because a fraction left by one case would shift the steps of
    // the next.
    InputInjector injector(testing::fake_synthesizer_factory(input), nullptr);
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      input->clear();
      ASSERT_TRUE(injector.inject(event(c.messages[i]), kScreen).ok());
      EXPECT_EQ(input->calls(), c.calls[i]) << "message " << i;
    }
  }
}

// On key-down the modifiers are brought in line with the message before the key is pressed; on
// key-up the key is released first and the modifiers follow. This way the key is pressed with the
// right modifiers in place and they are not let go while it is still down.
TEST_F(InjectorTest, KeysWithModifiers) {
  // The code names the physical key, so the character stays lower-case 'a' and the held Shift
  // makes it a capital.
  EXPECT_EQ(run(input::KeyDown{"KeyA", mods(false, true, false, false)}), (Calls{"press_key Shift", "press_key 'a'"}));
  // A modifier already held is not pressed again.
  EXPECT_EQ(run(input::KeyDown{"KeyB", mods(false, true, false, false)}), (Calls{"press_key 'b'"}));
  EXPECT_EQ(run(input::KeyUp{"KeyA", mods(false, false, false, false)}), (Calls{"release_key 'a'", "release_key Shift"}));
  EXPECT_EQ(run(input::KeyDown{"Home", mods(true, true, true, true)}),
            (Calls{"press_key Control", "press_key Shift", "press_key Alt", "press_key Meta", "press_key Home"}));
  // All four modifiers are held from the step before. The message still lists Shift and Meta, so
  // only Control and Alt are released, after the key.
  EXPECT_EQ(run(input::KeyUp{"Enter", mods(false, true, false, true)}),
            (Calls{"release_key Return", "release_key Control", "release_key Alt"}));
  // Shift and Meta are already held, so matching the modifiers makes no call; the single press is
  // the ShiftLeft key itself.
  EXPECT_EQ(run(input::KeyDown{"ShiftLeft", mods(false, true, false, true)}), (Calls{"press_key Shift"}));
}

TEST_F(InjectorTest, UnknownCodes) {
  // The modifiers are applied even though the code is not known, and the event still counts as a
  // success. Control therefore stays held until a later message drops it, which the IntlBackslash
  // key-up below does.
  EXPECT_EQ(run(input::KeyDown{"F13", mods(true, false, false, false)}), (Calls{"press_key Control"}));
  EXPECT_EQ(input_records(capture), (std::vector<std::string>{"INFO injector wejścia gotowy — sterowanie tym ekranem działa",
                                                              "WARN unknown keydown code code=F13"}));
  EXPECT_EQ(run(input::KeyUp{"F13", mods(true, false, false, false)}), Calls{});
  EXPECT_EQ(run(input::KeyUp{"IntlBackslash", mods(false, false, false, false)}), (Calls{"release_key Control"}));
  EXPECT_EQ(input_records(capture).size(), 2u);  // key-up of an unknown code logs nothing
}

TEST_F(InjectorTest, FailedModifierStepIsNotRecordedAsHeld) {
  input->fail("press_key Shift", "XTest refused");
  // Modifiers are applied in the order Control, Shift, Alt, Meta and the first failure ends the
  // event, so Control is already down here. The error names both the modifier and the cause.
  EXPECT_EQ(run_failing(input::KeyDown{"KeyA", mods(true, true, false, false)}), "apply_mods shift: XTest refused");
  EXPECT_EQ(input->calls(), (Calls{"press_key Control", "press_key Shift"}));  // no key, no Alt attempted

  input->succeed("press_key Shift");
  // Control went down before the failure and is known to be held: it is released, not left stuck.
  EXPECT_EQ(run(input::KeyDown{"KeyA", mods(false, true, false, false)}),
            (Calls{"release_key Control", "press_key Shift", "press_key 'a'"}));

  // The same rule for releases: Shift is still recorded as held after the failed release, so the
  // repeated key-up releases 'a' once more and then tries Shift again.
  input->fail("release_key Shift", "gone");
  EXPECT_EQ(run_failing(input::KeyUp{"KeyA", mods(false, false, false, false)}), "apply_mods shift: gone");
  input->succeed("release_key Shift");
  EXPECT_EQ(run(input::KeyUp{"KeyA", mods(false, false, false, false)}), (Calls{"release_key 'a'", "release_key Shift"}));
}

TEST_F(InjectorTest, ErrorsNameTheFailedStepAndStopThere) {
  struct Case {
    std::string failing;
    InputAction action;
    std::string error;
    Calls calls;
  };
  // A failing entry can be just the start of a call: "move" makes "move 0,0" fail. All cases share
  // one injector, so they also show that a failed step leaves nothing behind. After the failed
  // Wheel{1, 1}, Wheel{-1, 1} still sends vertical 1 and horizontal -1, not sums with the earlier
  // amounts. The code "F+012" is read as a number after the F and ends up as F12.
  const std::vector<Case> cases = {
      {"move", input::MouseMove{0, 0}, "move_mouse: boom", {"move 0,0"}},
      {"move", input::MouseDown{0, 0, 0}, "move_mouse before down: boom", {"move 0,0"}},
      {"press_button", input::MouseDown{0, 0, 0}, "button press: boom", {"move 0,0", "press_button left"}},
      {"move", input::MouseUp{0, 0, 0}, "move_mouse before up: boom", {"move 0,0"}},
      {"release_button", input::MouseUp{0, 0, 1}, "button release: boom", {"move 0,0", "release_button middle"}},
      {"scroll vertical 1", input::Wheel{1, 1}, "scroll vertical: boom", {"scroll vertical 1"}},
      {"scroll horizontal -1", input::Wheel{-1, 1}, "scroll horizontal: boom",
       {"scroll vertical 1", "scroll horizontal -1"}},
      {"press_key 'z'", input::KeyDown{"KeyZ", {}}, "key press 'z': boom", {"press_key 'z'"}},
      {"press_key Control", input::KeyDown{"KeyZ", mods(true, false, false, false)}, "apply_mods ctrl: boom",
       {"press_key Control"}},
      {"press_key Meta", input::KeyDown{"Home", mods(false, false, false, true)}, "apply_mods meta: boom",
       {"press_key Meta"}},
      {"press_key Alt", input::KeyDown{"KeyZ", mods(false, false, true, false)}, "apply_mods alt: boom",
       {"press_key Alt"}},
      {"release_key F12", input::KeyUp{"F+012", {}}, "key release F12: boom", {"release_key F12"}},
      {"type_text", input::Paste{"abc", PasteMode::Type}, "type_text: boom", {"type_text abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    input->fail(c.failing, "boom");
    EXPECT_EQ(run_failing(c.action), c.error);
    EXPECT_EQ(input->calls(), c.calls);
    // Without this the failure would stay armed, and a later case would stop at the wrong step: a
    // failing "move" ends a MouseDown before its button press.
    input->succeed(c.failing);
  }
}

TEST_F(InjectorTest, PasteByTyping) {
  // Leaves Control held. Typing has to release it first, or the characters would arrive as
  // shortcuts.
  run(input::KeyDown{"ControlLeft", mods(true, false, false, false)});
  EXPECT_EQ(run(input::Paste{"Zażółć gęślą", PasteMode::Type}), (Calls{"release_key Control", "type_text Zażółć gęślą"}));
  // Empty text is a success with no call at all, not a type_text with nothing in it.
  EXPECT_EQ(run(input::Paste{"", PasteMode::Type}), Calls{});
  EXPECT_TRUE(clipboard->writes.empty());
}

TEST_F(InjectorTest, PasteThroughTheClipboard) {
  run(input::KeyDown{"ArrowLeft", mods(false, true, false, true)});
  // The held Shift and Meta are let go before the paste shortcut is sent, as they would turn it
  // into a different one. The later KeyV has no modifier to release, so the injector also knows
  // that they are up.
  EXPECT_EQ(run(input::Paste{"abc", PasteMode::Clipboard}), (Calls{"release_key Shift", "release_key Meta", "paste"}));
  EXPECT_EQ(clipboard->writes, (std::vector<std::string>{"abc"}));
  EXPECT_EQ(clipboard->text, "abc");
  // No other modifier is pressed around the paste shortcut.
  EXPECT_EQ(run(input::KeyDown{"KeyV", {}}), (Calls{"press_key 'v'"}));
}

TEST_F(InjectorTest, ClipboardFailuresFallBackToTyping) {
  clipboard->write_failure = "no owner";
  // When the clipboard can't be written, the paste shortcut is not tried, since it would insert
  // whatever the clipboard held before.
  EXPECT_EQ(run(input::Paste{"sekret-123", PasteMode::Clipboard}), (Calls{"type_text sekret-123"}));
  clipboard->write_failure.reset();

  input->fail("paste", "no keycode for v");
  EXPECT_EQ(run(input::Paste{"sekret-123", PasteMode::Clipboard}), (Calls{"paste", "type_text sekret-123"}));
  input->succeed("paste");

  // With both ways failing, the caller gets the error of the last one, typing. The paste error
  // shows up only in the log.
  input->fail("type_text", "typing failed");
  input->fail("paste", "no keycode for v");
  EXPECT_EQ(run_failing(input::Paste{"sekret-123", PasteMode::Clipboard}), "type_text: typing failed");

  const auto records = input_records(capture);
  // One record for the creation and one for each of the three fallbacks. The third is there
  // although its typing failed as well, so the warning doesn't depend on how the typing ends.
  const std::vector<std::string> expected = {
      "INFO injector wejścia gotowy — sterowanie tym ekranem działa",
      "WARN schowek zawiódł — wpisuję znak po znaku error=\"zapis do schowka: no owner\"",
      "WARN schowek zawiódł — wpisuję znak po znaku error=\"paste V: no keycode for v\"",
      "WARN schowek zawiódł — wpisuję znak po znaku error=\"paste V: no keycode for v\"",
  };
  EXPECT_EQ(records, expected);
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("sekret"), std::string::npos) << line;
}

// A null clipboard is allowed: a paste in clipboard mode is then typed, with no paste shortcut
// attempted.
TEST(InjectorClipboard, WithoutAClipboardTheTextIsTyped) {
  auto input = std::make_shared<testing::FakeInput>();
  InputInjector injector(testing::fake_synthesizer_factory(input), nullptr, std::chrono::milliseconds(0));
  ASSERT_TRUE(injector.inject(event(input::Paste{"abc", PasteMode::Clipboard}), kScreen).ok());
  EXPECT_EQ(input->calls(), (Calls{"type_text abc"}));
}

TEST_F(InjectorTest, ReleaseKeys) {
  // Nothing was pressed before, yet all four modifiers and three buttons are released. The action
  // does not rely on the injector's own record of what is held, so it also helps when that record
  // and the desktop disagree.
  EXPECT_EQ(run(input::ReleaseKeys{}), (Calls{"release_key Control", "release_key Shift", "release_key Alt",
                                              "release_key Meta", "release_button left", "release_button middle",
                                              "release_button right"}));
  EXPECT_EQ(input_records(capture).back(), "INFO odblokowanie klawiszy: zwolniono modyfikatory i przyciski myszy");

  run(input::KeyDown{"KeyA", mods(true, true, false, false)});
  input->fail("release_key Shift", "x1");
  input->fail("release_button middle", "x2");
  // Failures don't cut the sequence short: all seven releases are attempted, the event succeeds,
  // and the problems are gathered into one warning.
  EXPECT_EQ(run(input::ReleaseKeys{}).size(), 7u);
  EXPECT_EQ(input_records(capture).back(), "WARN odblokowanie klawiszy: częściowe problemy=\"Shift: x1, middle: x2\"");
  // Nothing is believed held any more: the next request presses again.
  EXPECT_EQ(run(input::KeyDown{"KeyA", mods(true, false, false, false)}), (Calls{"press_key Control", "press_key 'a'"}));
}

TEST_F(InjectorTest, UpstreamKindsDoNothing) {
  EXPECT_EQ(run(input::ConsentRevoke{}), Calls{});
  EXPECT_EQ(run(input::Quality{"sharp"}), Calls{});
  // Index 0 is the creation record, so the two debug records follow at 1 and 2. These actions
  // reach the injector but make no synthesizer call.
  const auto records = input_records(capture);
  EXPECT_EQ(records.at(1), "DEBUG consent_revoke event in inject — handled upstream");
  EXPECT_EQ(records.at(2), "DEBUG quality event in inject — handled upstream");
}

TEST(InjectorDrops, CountedLoggedEverySixtiethAndRetriedUntilCreated) {
  auto input = std::make_shared<testing::FakeInput>();
  input->fail_creation("no XTest extension");
  log::Capture capture;
  InputInjector injector(testing::fake_synthesizer_factory(input), nullptr, std::chrono::milliseconds(0));

  // This failed attempt is logged as a warning but is not a dropped event, so has_dropped stays
  // false.
  injector.initialise();
  EXPECT_FALSE(injector.has_dropped());
  for (int i = 0; i < 121; ++i) {
    // Dropping an event is reported as success; callers learn of it through dropped() and
    // has_dropped(). Each of the 121 events tries the creation again, which with the one from
    // initialise makes 122 attempts.
    ASSERT_TRUE(injector.inject(event(input::MouseMove{0.5f, 0.5f}), kScreen).ok());
  }
  EXPECT_EQ(injector.dropped(), 121u);
  EXPECT_TRUE(injector.has_dropped());
  EXPECT_EQ(input->creation_attempts(), 122);
  EXPECT_TRUE(input->calls().empty());

  input->fail_creation(std::nullopt);
  // The creation works on this event, which is carried out and not lost. The next one reuses the
  // synthesizer, so the attempts stop at 123.
  ASSERT_TRUE(injector.inject(event(input::MouseMove{0.5f, 0.5f}), kScreen).ok());
  ASSERT_TRUE(injector.inject(event(input::MouseMove{0, 0}), kScreen).ok());
  EXPECT_EQ(input->calls(), (Calls{"move 960,540", "move 0,0"}));
  EXPECT_EQ(input->creation_attempts(), 123);
  EXPECT_EQ(injector.dropped(), 121u);  // never reset

  // The number at the end is the count before the current event. A record is written when that
  // count is a multiple of 60, so 121 drops give three: 0, 60 and 120.
  const std::string drop =
      "ERROR input pominięty — nie można sterować tym ekranem (brak rozszerzenia XTest lub dostępu do ekranu X). "
      "Po naprawie zadziała bez restartu. error=\"no XTest extension\" dropped=";
  const std::vector<std::string> expected = {
      "WARN injector wejścia nie utworzony — nie można sterować tym ekranem (brak rozszerzenia XTest lub dostępu do "
      "ekranu X); ponowię przy pierwszym zdarzeniu, po naprawie zadziała bez restartu error=\"no XTest extension\"",
      drop + "0",
      drop + "60",
      drop + "120",
      "INFO injector wejścia gotowy — sterowanie tym ekranem działa",
  };
  EXPECT_EQ(input_records(capture), expected);
}

TEST(InjectorLifetime, InitialiseCreatesOnceAndTheSynthesizerGoesWithTheInjector) {
  // Held by the test as well as by the factory, so that destroyed() can still be read after the
  // injector has gone out of scope.
  auto input = std::make_shared<testing::FakeInput>();
  log::Capture capture;
  {
    InputInjector injector(testing::fake_synthesizer_factory(input), nullptr);
    injector.initialise();
    ASSERT_TRUE(injector.inject(event(input::MouseMove{0, 0}), kScreen).ok());
    EXPECT_EQ(input->creation_attempts(), 1);
    EXPECT_EQ(input->destroyed(), 0);
  }
  EXPECT_EQ(input->destroyed(), 1);
  EXPECT_EQ(input_records(capture), (std::vector<std::string>{"INFO injector wejścia gotowy — sterowanie tym ekranem działa"}));
}

TEST(TypingText, ControlCharactersAreLeftOutAndCounted) {
  struct Case {
    std::string text, kept;
    std::uint32_t skipped;
  };
  // Some literals are split because a hex escape takes in all hex digits that follow: "\x07b"
  // would be read as one escape. The count is in characters, not bytes, so U+0085, two bytes in
  // UTF-8, adds 1.
  const std::vector<Case> cases = {
      {"abc", "abc", 0},
      {"a\x07" "b\x1b" "c", "abc", 2},
      {"line\r\nnext\ttab\n", "line\r\nnext\ttab\n", 0},  // line breaks and tabs are typed
      {"\x7f\x01\x02", "", 3},
      {"z\xc2\x85" "a\xc2\xa0" "b", "za\xc2\xa0" "b", 1},  // U+0085 is a control character, U+00A0 is not
      {"żółw\x08", "żółw", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kept);
    const auto stripped = strip_control_characters(c.text);
    EXPECT_EQ(stripped.text, c.kept);
    EXPECT_EQ(stripped.skipped, c.skipped);
  }
}

TEST(TypingText, ChunksKeepCharactersAndLineBreaksWhole) {
  struct Case {
    std::string text;
    std::size_t size;
    std::vector<std::string> chunks;
  };
  // Empty text gives no chunks, which is why an empty paste makes no call. A chunk may run over
  // the size to keep CRLF together: "ab\r\n" has four characters at size 3.
  const std::vector<Case> cases = {
      {"", 3, {}},
      {"abcdefg", 3, {"abc", "def", "g"}},
      {"abcdef", 3, {"abc", "def"}},
      {"żółwik", 4, {"żółw", "ik"}},                 // counted in characters, not bytes
      {"ab\r\ncd", 3, {"ab\r\n", "cd"}},               // CRLF is one line break: never cut in two
      {"\r\n\r\n", 1, {"\r\n", "\r\n"}},
      {"a€b", 1, {"a", "€", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto chunks = typing_chunks(c.text, c.size);
    EXPECT_EQ(std::vector<std::string>(chunks.begin(), chunks.end()), c.chunks);
  }
}

TEST_F(InjectorTest, TypedPasteSkipsControlCharactersAndSaysHowMany) {
  input->clear();
  const auto done = injector.inject(event(input::Paste{"ab\x07" "c\x1b[0m!", PasteMode::Type}), kScreen);
  ASSERT_TRUE(done.ok()) << done.error();
  // Two characters go, \x07 and \x1b. The "[0m" after the escape is ordinary printable text and is
  // typed.
  EXPECT_EQ(done->skipped_characters, 2u);
  EXPECT_EQ(input->calls(), (Calls{"type_text abc[0m!"}));
  // The clipboard's typing fallback skips them alike.
  clipboard->write_failure = "no owner";
  const auto fallback = injector.inject(event(input::Paste{"x\x01y", PasteMode::Clipboard}), kScreen);
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->skipped_characters, 1u);
  // Invalid UTF-8 is still an error, and nothing is typed.
  input->clear();
  // The byte 0xff can't occur in valid UTF-8. The whole text is checked before the first piece is
  // sent, so the valid "ab" in front of it isn't typed either.
  const auto bad = injector.inject(event(input::Paste{"ab\xff", PasteMode::Type}), kScreen);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("UTF-8"), std::string::npos) << bad.error();
  EXPECT_EQ(input->calls(), Calls{});
  // The log counts, never quotes.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("[0m"), std::string::npos) << line;
}

TEST_F(InjectorTest, ALongTextIsTypedInPieces) {
  const std::string text(100, 'q');
  // Typing goes out in pieces of 32 characters: 100 is three full pieces and a rest of 4. An
  // interrupt can take effect between the pieces.
  EXPECT_EQ(run(input::Paste{text, PasteMode::Type}),
            (Calls{"type_text " + std::string(32, 'q'), "type_text " + std::string(32, 'q'),
                   "type_text " + std::string(32, 'q'), "type_text " + std::string(4, 'q')}));
}

TEST_F(InjectorTest, ReleaseAllLetsGoOfEverythingAndForgetsIt) {
  // Builds up every kind of state that release_all must clear: modifiers held through messages,
  // Alt pressed as a key of its own, and a wheel fraction of 0.6.
  run(input::KeyDown{"KeyA", mods(true, true, false, false)});
  run(input::KeyDown{"AltLeft", mods(true, true, false, false)});
  run(input::Wheel{0, 0.6f});
  input->clear();
  injector.release_all();
  EXPECT_EQ(input->calls(), (Calls{"release_all"}));
  EXPECT_EQ(input_records(capture).back(), "INFO koniec sterowania: zwolniono wszystkie klawisze i przyciski");
  // Nothing is believed held: the same modifiers are pressed again, and the wheel's
  // fraction is gone with the control that left it.
  EXPECT_EQ(run(input::KeyDown{"KeyA", mods(true, true, false, false)}),
            (Calls{"press_key Control", "press_key Shift", "press_key 'a'"}));
  // Had the earlier 0.6 been kept, the sum would be 1.2 and one step would be sent.
  EXPECT_EQ(run(input::Wheel{0, 0.6f}), Calls{});

  // release_all has no result to check, so a failure can be seen only in the log.
  input->fail("release_all", "display gone");
  injector.release_all();
  EXPECT_EQ(input_records(capture).back(),
            "WARN koniec sterowania: nie wszystko udało się zwolnić error=\"display gone\"");
}

TEST(InjectorReleaseAll, WithoutASynthesizerCreatesNone) {
  auto input = std::make_shared<testing::FakeInput>();
  InputInjector injector(testing::fake_synthesizer_factory(input), nullptr);
  // With no synthesizer nothing can have been pressed, so there is nothing to release and no
  // reason to create one.
  injector.release_all();
  EXPECT_EQ(input->creation_attempts(), 0);
}

TEST_F(InjectorTest, EventsReadBeforeAnInterruptDoNothing) {
  // The epoch is to be taken when an event is read and handed to inject along with it. An
  // interrupt raises it, so whatever was read earlier carries a lower number and is turned away,
  // with success and the stale note set.
  const std::uint64_t before = injector.epoch();
  injector.interrupt();
  EXPECT_GT(injector.epoch(), before);
  input->clear();
  const std::vector<InputAction> queued = {input::MouseDown{0.5f, 0.5f, 0}, input::KeyDown{"KeyA", {}},
                                           input::Paste{"abc", PasteMode::Type}, input::Wheel{0, 5}};
  for (const auto& action : queued) {
    const auto done = injector.inject(event(action), kScreen, before);
    ASSERT_TRUE(done.ok());
    EXPECT_TRUE(done->stale);
  }
  EXPECT_EQ(input->calls(), Calls{});
  // Read after the interrupt: obeyed.
  const auto now = injector.inject(event(input::MouseMove{0, 0}), kScreen, injector.epoch());
  ASSERT_TRUE(now.ok());
  EXPECT_FALSE(now->stale);
  EXPECT_EQ(input->calls(), (Calls{"move 0,0"}));
}

// Counts the characters the typed pieces carried.
std::size_t typed_characters(const Calls& calls) {
  // The 10 is the length of "type_text ". Bytes equal characters here because the only caller
  // types plain ASCII.
  std::size_t n = 0;
  for (const auto& call : calls)
    if (call.starts_with("type_text ")) n += call.size() - 10;
  return n;
}

TEST_F(InjectorTest, AnInterruptStopsALongTypedPasteFromAnotherThread) {
  {
    std::lock_guard lock(input->mutex);
    input->type_duration = std::chrono::milliseconds(20);  // 200 pieces: four seconds of typing
  }
  // Signals the first typed piece, so that the interrupt lands in the middle of the typing and not
  // before it. The hook runs for every piece, and setting a promise twice throws, hence the
  // once_flag.
  std::promise<void> started;
  std::once_flag once;
  input->on_action = [&](const std::string& line) {
    if (line.starts_with("type_text")) std::call_once(once, [&] { started.set_value(); });
  };
  const std::string text(32 * 200, 'w');
  const std::uint64_t epoch = injector.epoch();
  auto typing = std::async(std::launch::async, [&] {
    return injector.inject(event(input::Paste{text, PasteMode::Type}), kScreen, epoch);
  });
  started.get_future().wait();
  const auto interrupted_at = std::chrono::steady_clock::now();
  injector.interrupt();
  // The whole text would take about four seconds, so finishing within two shows that the typing
  // stopped early. Should this assertion fail, the future's destructor still waits for the thread,
  // which uses locals of this test.
  ASSERT_EQ(typing.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - interrupted_at;
  const auto done = typing.get();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_TRUE(done->interrupted);
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_LT(typed_characters(input->calls()), text.size());
  // The hook refers to started and once, locals that are gone before the fixture's input is, so it
  // must not stay installed.
  input->on_action = nullptr;
  // The next control's events run again.
  input->clear();
  {
    std::lock_guard lock(input->mutex);
    input->type_duration = std::chrono::milliseconds(0);
  }
  // An interrupt isn't a lasting stop: an event with the current epoch is carried out in full.
  const auto next = injector.inject(event(input::Paste{"ok", PasteMode::Type}), kScreen, injector.epoch());
  ASSERT_TRUE(next.ok());
  EXPECT_FALSE(next->interrupted);
  EXPECT_EQ(input->calls(), (Calls{"type_text ok"}));
}

TEST(InjectorInterrupt, WakesThePastePauseAndNeitherPastesNorTypes) {
  auto input = std::make_shared<testing::FakeInput>();
  auto clipboard = std::make_shared<testing::FakeClipboard>();
  // The pause is far longer than the two seconds allowed below, so the test passes only if the
  // interrupt ends the wait.
  InputInjector injector(testing::fake_synthesizer_factory(input), clipboard, std::chrono::seconds(30));
  injector.initialise();
  const std::uint64_t epoch = injector.epoch();
  auto pasting = std::async(std::launch::async, [&] {
    return injector.inject(event(input::Paste{"abc", PasteMode::Clipboard}), kScreen, epoch);
  });
  // The text is on the clipboard right before the pause begins.
  auto written = [&] {
    std::lock_guard lock(clipboard->mutex);
    return !clipboard->writes.empty();
  };
  // Polls for roughly five seconds at least before giving up, so a paste that never reaches the
  // clipboard fails the test and doesn't hang it.
  for (int i = 0; i < 5000 && !written(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(written());
  injector.interrupt();
  ASSERT_EQ(pasting.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  const auto done = pasting.get();
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->interrupted);
  // An interrupted pause is not treated as a clipboard failure: the typing fallback must not start
  // either.
  EXPECT_EQ(input->calls(), Calls{});
}

TEST_F(InjectorTest, ChordsThatTakeTheDesktopAwayAreNotPressed) {
  struct Case {
    std::vector<input::KeyDown> keys;
    std::string chord;  // of the last key; empty when it is pressed
    std::string last_call;
  };
  const auto ctrl_alt = mods(true, false, true, false);
  // A blocked chord holds back only its last key. The modifiers have already been pressed by then,
  // in the order Control, Shift, Alt, so the last call is the press of Alt. In the case with
  // ControlLeft and AltRight, the empty modifiers in later messages do not release what was
  // pressed as a key.
  const std::vector<Case> cases = {
      {{{"F1", ctrl_alt}}, "Ctrl+Alt+F1", "press_key Alt"},
      {{{"F12", mods(true, true, true, false)}}, "Ctrl+Alt+F12", "press_key Alt"},
      {{{"Backspace", ctrl_alt}}, "Ctrl+Alt+Backspace", "press_key Alt"},
      {{{"Delete", ctrl_alt}}, "Ctrl+Alt+Delete", "press_key Alt"},
      // Modifiers pressed as keys, with messages that do not mention them, count too.
      {{{"ControlLeft", {}}, {"AltRight", {}}, {"F3", {}}}, "Ctrl+Alt+F3", "press_key Alt"},
      {{{"F4", mods(false, false, true, false)}}, "", "press_key F4"},  // Alt+F4 closes a window: allowed
      {{{"KeyT", ctrl_alt}}, "", "press_key 't'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys.back().code);
    // Modifiers left from the previous case would count towards the next chord: with Control still
    // held, the allowed Alt+F4 would no longer be plain Alt+F4.
    ASSERT_TRUE(injector.inject(event(input::ReleaseKeys{}), kScreen).ok());
    input->clear();
    InjectNotes notes;
    for (const auto& key : c.keys) {
      const auto done = injector.inject(event(key), kScreen);
      ASSERT_TRUE(done.ok()) << done.error();
      // Overwritten for each key, so the check below sees the notes of the last one, the key that
      // completes the chord. Blocking is a note and not an error.
      notes = *done;
    }
    EXPECT_EQ(notes.blocked_chord.value_or(""), c.chord);
    ASSERT_FALSE(input->calls().empty());
    EXPECT_EQ(input->calls().back(), c.last_call);
    if (!c.chord.empty()) {
      EXPECT_EQ(input_records(capture).back(), "WARN zablokowany skrót — nie wysłano go chord=" + c.chord);
    }
  }
}

TEST_F(InjectorTest, MacCommandShortcutsArriveAsControl) {
  const auto meta = mods(false, false, false, true);
  const auto meta_shift = mods(false, true, false, true);
  // Cmd down alone, then Cmd+C: Control goes down before Super comes up, so the
  // desktop never sees a lone Super tap (which opens its overview).
  EXPECT_EQ(run(input::KeyDown{"MetaLeft", meta}), (Calls{"press_key Meta", "press_key Meta"}));
  EXPECT_EQ(run(input::KeyDown{"KeyC", meta}), (Calls{"press_key Control", "release_key Meta", "press_key 'c'"}));
  // The key-up translates Meta to Control as well. Taken literally, its Meta flag would swap
  // Control back for Meta after every letter.
  EXPECT_EQ(run(input::KeyUp{"KeyC", meta}), (Calls{"release_key 'c'"}));
  EXPECT_EQ(run(input::KeyUp{"MetaLeft", {}}), (Calls{"release_key Meta", "release_key Control"}));
  // Cmd+Shift+Z and a digit.
  EXPECT_EQ(run(input::KeyDown{"KeyZ", meta_shift}), (Calls{"press_key Control", "press_key Shift", "press_key 'z'"}));
  EXPECT_EQ(run(input::KeyUp{"KeyZ", meta_shift}), (Calls{"release_key 'z'"}));
  // Control and Shift are held from the step before, and Meta with a digit again means Control, so
  // only Shift has to go.
  EXPECT_EQ(run(input::KeyDown{"Digit1", meta}), (Calls{"release_key Shift", "press_key '1'"}));
  EXPECT_EQ(run(input::KeyUp{"Digit1", {}}), (Calls{"release_key '1'", "release_key Control"}));
  // Meta with other keys stays Meta.
  EXPECT_EQ(run(input::KeyDown{"ArrowLeft", meta}), (Calls{"press_key Meta", "press_key ArrowLeft"}));
  EXPECT_EQ(run(input::KeyUp{"ArrowLeft", {}}), (Calls{"release_key ArrowLeft", "release_key Meta"}));
}

TEST(InjectorNotices, OnePerThingTheTeacherShouldHear) {
  InjectNotes none;
  EXPECT_TRUE(notices_for(none).empty());
  InjectNotes notes;
  notes.skipped_characters = 3;
  notes.blocked_chord = "Ctrl+Alt+F2";
  notes.interrupted = true;
  const auto notices = notices_for(notes);
  // Three notes are set but two notices come out: an interruption produces none. Their order is
  // fixed, skipped characters before the blocked chord.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].code, "paste_skipped");
  EXPECT_EQ(notices[0].text, "Pominięto znaki sterujące we wklejanym tekście (liczba: 3); resztę wpisano.");
  EXPECT_EQ(notices[1].code, "chord_blocked");
  EXPECT_EQ(notices[1].text, "Skrót Ctrl+Alt+F2 nie został wysłany: mógłby odebrać uczniowi pulpit.");
}

}  // namespace
}  // namespace zelbra::media
