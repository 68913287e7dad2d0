#include "media/input_injector.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "support/fake_clipboard.hpp"
#include "support/fake_synthesizer.hpp"

namespace zelbra::media {
namespace {

using Calls = std::vector<std::string>;

constexpr FrameSize kScreen{1920, 1080};

// The injector's log records as "LEVEL message fields", without time stamp and target.
std::vector<std::string> input_records(const log::Capture& capture) {
  constexpr std::string_view target = " zelbra_desktop_lib::input: ";
  std::vector<std::string> records;
  for (const auto& line : capture.lines()) {
    const auto at = line.find(target);
    if (at == std::string::npos) continue;
    std::string level = line.substr(0, at);
    level = level.substr(level.find_last_of(' ') + 1);
    records.push_back(level + " " + line.substr(at + target.size()));
  }
  return records;
}

InputEvent event(InputAction action) { return InputEvent{std::move(action), 1, 1}; }

Modifiers mods(bool ctrl, bool shift, bool alt, bool meta) { return Modifiers{ctrl, shift, alt, meta}; }

class InjectorTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeInput> input = std::make_shared<testing::FakeInput>();
  std::shared_ptr<testing::FakeClipboard> clipboard = std::make_shared<testing::FakeClipboard>();
  log::Capture capture;
  InputInjector injector{testing::fake_synthesizer_factory(input), clipboard, std::chrono::milliseconds(1)};

  // Injects and returns the synthesizer calls it made.
  Calls run(InputAction action, FrameSize screen = kScreen) {
    input->clear();
    const auto result = injector.inject(event(std::move(action)), screen);
    EXPECT_TRUE(result.ok()) << result.error();
    return input->calls();
  }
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
    InputInjector injector(testing::fake_synthesizer_factory(input), nullptr);
    for (std::size_t i = 0; i < c.messages.size(); ++i) {
      input->clear();
      ASSERT_TRUE(injector.inject(event(c.messages[i]), kScreen).ok());
      EXPECT_EQ(input->calls(), c.calls[i]) << "message " << i;
    }
  }
}

TEST_F(InjectorTest, KeysWithModifiers) {
  EXPECT_EQ(run(input::KeyDown{"KeyA", mods(false, true, false, false)}), (Calls{"press_key Shift", "press_key 'a'"}));
  // A modifier already held is not pressed again.
  EXPECT_EQ(run(input::KeyDown{"KeyB", mods(false, true, false, false)}), (Calls{"press_key 'b'"}));
  EXPECT_EQ(run(input::KeyUp{"KeyA", mods(false, false, false, false)}), (Calls{"release_key 'a'", "release_key Shift"}));
  EXPECT_EQ(run(input::KeyDown{"F5", mods(true, true, true, true)}),
            (Calls{"press_key Control", "press_key Shift", "press_key Alt", "press_key Meta", "press_key F5"}));
  EXPECT_EQ(run(input::KeyUp{"Enter", mods(false, true, false, true)}),
            (Calls{"release_key Return", "release_key Control", "release_key Alt"}));
  EXPECT_EQ(run(input::KeyDown{"ShiftLeft", mods(false, true, false, true)}), (Calls{"press_key Shift"}));
}

TEST_F(InjectorTest, UnknownCodes) {
  EXPECT_EQ(run(input::KeyDown{"F13", mods(true, false, false, false)}), (Calls{"press_key Control"}));
  EXPECT_EQ(input_records(capture), (std::vector<std::string>{"INFO injector wejścia gotowy — sterowanie tym ekranem działa",
                                                              "WARN unknown keydown code code=F13"}));
  EXPECT_EQ(run(input::KeyUp{"F13", mods(true, false, false, false)}), Calls{});
  EXPECT_EQ(run(input::KeyUp{"IntlBackslash", mods(false, false, false, false)}), (Calls{"release_key Control"}));
  EXPECT_EQ(input_records(capture).size(), 2u);  // key-up of an unknown code logs nothing
}

TEST_F(InjectorTest, FailedModifierStepIsNotRecordedAsHeld) {
  input->fail("press_key Shift", "XTest refused");
  EXPECT_EQ(run_failing(input::KeyDown{"KeyA", mods(true, true, false, false)}), "apply_mods shift: XTest refused");
  EXPECT_EQ(input->calls(), (Calls{"press_key Control", "press_key Shift"}));  // no key, no Alt attempted

  input->succeed("press_key Shift");
  // Control went down before the failure and is known to be held: it is released, not left stuck.
  EXPECT_EQ(run(input::KeyDown{"KeyA", mods(false, true, false, false)}),
            (Calls{"release_key Control", "press_key Shift", "press_key 'a'"}));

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
      {"press_key Meta", input::KeyDown{"KeyZ", mods(false, false, false, true)}, "apply_mods meta: boom",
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
    input->succeed(c.failing);
  }
}

TEST_F(InjectorTest, PasteByTyping) {
  run(input::KeyDown{"ControlLeft", mods(true, false, false, false)});
  EXPECT_EQ(run(input::Paste{"Zażółć gęślą", PasteMode::Type}), (Calls{"release_key Control", "type_text Zażółć gęślą"}));
  EXPECT_EQ(run(input::Paste{"", PasteMode::Type}), Calls{});
  EXPECT_TRUE(clipboard->writes.empty());
}

TEST_F(InjectorTest, PasteThroughTheClipboard) {
  run(input::KeyDown{"KeyA", mods(false, true, false, true)});
  EXPECT_EQ(run(input::Paste{"abc", PasteMode::Clipboard}), (Calls{"release_key Shift", "release_key Meta", "paste"}));
  EXPECT_EQ(clipboard->writes, (std::vector<std::string>{"abc"}));
  EXPECT_EQ(clipboard->text, "abc");
  // No other modifier is pressed around the paste shortcut.
  EXPECT_EQ(run(input::KeyDown{"KeyV", {}}), (Calls{"press_key 'v'"}));
}

TEST_F(InjectorTest, ClipboardFailuresFallBackToTyping) {
  clipboard->write_failure = "no owner";
  EXPECT_EQ(run(input::Paste{"sekret-123", PasteMode::Clipboard}), (Calls{"type_text sekret-123"}));
  clipboard->write_failure.reset();

  input->fail("paste", "no keycode for v");
  EXPECT_EQ(run(input::Paste{"sekret-123", PasteMode::Clipboard}), (Calls{"paste", "type_text sekret-123"}));
  input->succeed("paste");

  input->fail("type_text", "typing failed");
  input->fail("paste", "no keycode for v");
  EXPECT_EQ(run_failing(input::Paste{"sekret-123", PasteMode::Clipboard}), "type_text: typing failed");

  const auto records = input_records(capture);
  const std::vector<std::string> expected = {
      "INFO injector wejścia gotowy — sterowanie tym ekranem działa",
      "WARN schowek zawiódł — wpisuję znak po znaku error=\"zapis do schowka: no owner\"",
      "WARN schowek zawiódł — wpisuję znak po znaku error=\"paste V: no keycode for v\"",
      "WARN schowek zawiódł — wpisuję znak po znaku error=\"paste V: no keycode for v\"",
  };
  EXPECT_EQ(records, expected);
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("sekret"), std::string::npos) << line;
}

TEST(InjectorClipboard, WithoutAClipboardTheTextIsTyped) {
  auto input = std::make_shared<testing::FakeInput>();
  InputInjector injector(testing::fake_synthesizer_factory(input), nullptr, std::chrono::milliseconds(0));
  ASSERT_TRUE(injector.inject(event(input::Paste{"abc", PasteMode::Clipboard}), kScreen).ok());
  EXPECT_EQ(input->calls(), (Calls{"type_text abc"}));
}

TEST_F(InjectorTest, ReleaseKeys) {
  EXPECT_EQ(run(input::ReleaseKeys{}), (Calls{"release_key Control", "release_key Shift", "release_key Alt",
                                              "release_key Meta", "release_button left", "release_button middle",
                                              "release_button right"}));
  EXPECT_EQ(input_records(capture).back(), "INFO odblokowanie klawiszy: zwolniono modyfikatory i przyciski myszy");

  run(input::KeyDown{"KeyA", mods(true, true, false, false)});
  input->fail("release_key Shift", "x1");
  input->fail("release_button middle", "x2");
  EXPECT_EQ(run(input::ReleaseKeys{}).size(), 7u);
  EXPECT_EQ(input_records(capture).back(), "WARN odblokowanie klawiszy: częściowe problemy=\"Shift: x1, middle: x2\"");
  // Nothing is believed held any more: the next request presses again.
  EXPECT_EQ(run(input::KeyDown{"KeyA", mods(true, false, false, false)}), (Calls{"press_key Control", "press_key 'a'"}));
}

TEST_F(InjectorTest, UpstreamKindsDoNothing) {
  EXPECT_EQ(run(input::ConsentRevoke{}), Calls{});
  EXPECT_EQ(run(input::Quality{"sharp"}), Calls{});
  const auto records = input_records(capture);
  EXPECT_EQ(records.at(1), "DEBUG consent_revoke event in inject — handled upstream");
  EXPECT_EQ(records.at(2), "DEBUG quality event in inject — handled upstream");
}

TEST(InjectorDrops, CountedLoggedEverySixtiethAndRetriedUntilCreated) {
  auto input = std::make_shared<testing::FakeInput>();
  input->fail_creation("no XTest extension");
  log::Capture capture;
  InputInjector injector(testing::fake_synthesizer_factory(input), nullptr, std::chrono::milliseconds(0));

  injector.initialise();
  EXPECT_FALSE(injector.has_dropped());
  for (int i = 0; i < 121; ++i) {
    ASSERT_TRUE(injector.inject(event(input::MouseMove{0.5f, 0.5f}), kScreen).ok());
  }
  EXPECT_EQ(injector.dropped(), 121u);
  EXPECT_TRUE(injector.has_dropped());
  EXPECT_EQ(input->creation_attempts(), 122);
  EXPECT_TRUE(input->calls().empty());

  input->fail_creation(std::nullopt);
  ASSERT_TRUE(injector.inject(event(input::MouseMove{0.5f, 0.5f}), kScreen).ok());
  ASSERT_TRUE(injector.inject(event(input::MouseMove{0, 0}), kScreen).ok());
  EXPECT_EQ(input->calls(), (Calls{"move 960,540", "move 0,0"}));
  EXPECT_EQ(input->creation_attempts(), 123);
  EXPECT_EQ(injector.dropped(), 121u);  // never reset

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

}  // namespace
}  // namespace zelbra::media
