// The app's Wayland adapters against a headless GNOME desktop and its real portal: the
// desktop's dialog is answered the way a student would, the screen comes from PipeWire,
// and input lands in a native Wayland window (the oracle) that reports it. Runs inside
// tests/wayland/run-in-session.sh; skipped elsewhere.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/linux/wayland/wayland_media.hpp"
#include "support/run_coro.hpp"
#include "wayland/desktop_dialog.hpp"
#include "wayland/oracle.hpp"

namespace zelbra::platform::wayland {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::wayland::DialogAnswer;
using testing::wayland::DialogAnswerer;
using testing::wayland::Oracle;
using testing::wayland::OracleEvent;

// Only checks that both variables exist, so one set to an empty string still counts as present.
bool in_session() { return std::getenv("WAYLAND_DISPLAY") && std::getenv("DBUS_SESSION_BUS_ADDRESS"); }

// A missing key or a value of another type gives an empty string, so a wait predicate passes over
// unrelated events instead of throwing on them.
std::string str(const OracleEvent& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}
// Gives -1 for a missing key, which keeps an event without the field from matching: a missing "x"
// is 641 away from 640, and a missing "dy" is not above zero. Boost.JSON holds integers and
// doubles as different kinds, hence the two conversions.
double num(const OracleEvent& e, const char* key) {
  auto it = e.find(key);
  if (it == e.end()) return -1;
  return it->value().is_double() ? it->value().as_double() : static_cast<double>(it->value().to_number<std::int64_t>());
}
// A missing key reads as false, so `!flag(e, "pressed")` also matches an event without that field;
// the predicates check the event's name first.
bool flag(const OracleEvent& e, const char* key) {
  auto it = e.find(key);
  return it != e.end() && it->value().is_bool() && it->value().as_bool();
}

// GoogleTest builds a new fixture for each test, so each one launches its own oracle and makes its
// own link and adapters.
class PortalAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT returns from SetUp before the adapters are made. The test body is
    // then not run, but TearDown still is.
    if (!in_session()) GTEST_SKIP() << "needs a headless GNOME session: run through tests/wayland/run-in-session.sh";
    auto support = portal_support();
    ASSERT_TRUE(support && support->remote_desktop) << "the session's portal has no RemoteDesktop";
    auto launched = Oracle::launch();
    // Only an oracle that reports itself Unavailable skips the test; any other launch failure
    // fails it.
    if (!launched && launched.kind() == ErrorKind::Unavailable) GTEST_SKIP() << launched.error();
    ASSERT_TRUE(launched) << launched.error();
    oracle_ = std::move(*launched);
    auto ready = oracle_->wait_ready(20s);
    ASSERT_TRUE(ready) << ready.error();
    // The three adapters get the same link, so the session that the capturer starts is also the
    // one that input and pointer use. With separate links, input would not follow the capturer's
    // start and stop.
    link_ = create_desktop_link();
    capturer_ = create_screen_capturer(link_);
    input_ = create_input_synthesizer(link_);
    pointer_ = create_pointer_source(link_);
  }
  void TearDown() override {
    // The capturer is null when SetUp left early.
    if (capturer_) testing::run_until_complete(ctx_, capturer_->stop());
  }

  // Starts a share while the dialog is being answered. The start's own result goes back to the
  // caller because a refusal is the expected outcome in some tests; only a dialog that could not
  // be answered is recorded as a failure here.
  Result<void> start_with(DialogAnswer answer) {
    // Has to exist before the start: the next line holds this thread until the start is over, and
    // that depends on the dialog being answered.
    DialogAnswerer student(answer);
    auto started = testing::run_until_complete(ctx_, capturer_->start(std::nullopt, 20));
    EXPECT_TRUE(student.wait());
    return started;
  }

  Result<media::CapturedFrame> frame() { return testing::run_until_complete(ctx_, capturer_->next_frame()); }

  // Members are destroyed in reverse order, so the adapters go first, then the link and the
  // oracle, and the io_context last.
  asio::io_context ctx_;
  std::unique_ptr<Oracle> oracle_;
  std::shared_ptr<DesktopLink> link_;
  std::unique_ptr<media::ScreenCapturer> capturer_;
  std::unique_ptr<media::InputSynthesizer> input_;
  std::unique_ptr<media::PointerSource> pointer_;
};

TEST_F(PortalAdapters, SharesTheScreenAndTakesInputOnceTheStudentAllowsIt) {
  ASSERT_TRUE(start_with(DialogAnswer::ShareWithControl));
  EXPECT_EQ(capturer_->dims(), (media::FrameSize{1280, 800}));

  // The oracle's four colours, where it painted them.
  auto shot = frame();
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_EQ(shot->width, 1280u);
  ASSERT_EQ(shot->height, 800u);
  // The colour fields follow the byte order of the captured pixels: blue, green, red, then an
  // alpha byte.
  struct Spot {
    std::uint32_t x, y;
    std::uint8_t b, g, r;
  };
  // Each spot is the centre of one quarter of the 1280x800 screen, far from the borders between
  // colours.
  for (const auto& spot : {Spot{320, 200, 0, 0, 255}, Spot{960, 200, 0, 255, 0}, Spot{320, 600, 255, 0, 0},
                           Spot{960, 600, 255, 255, 255}}) {
    // Four bytes a pixel and no padding between rows: for 320,200 the offset is (200 * 1280 + 320)
    // * 4 = 1025280.
    const auto* px = shot->data.data() + (static_cast<std::size_t>(spot.y) * shot->width + spot.x) * 4;
    // Colours may be off by up to 8 of 255, while alpha below must be exact.
    EXPECT_NEAR(px[0], spot.b, 8) << spot.x << "," << spot.y;
    EXPECT_NEAR(px[1], spot.g, 8) << spot.x << "," << spot.y;
    EXPECT_NEAR(px[2], spot.r, 8) << spot.x << "," << spot.y;
    EXPECT_EQ(px[3], 255);
  }

  // Nothing changes on the screen: the last picture comes again within about a second.
  const auto before = std::chrono::steady_clock::now();
  auto again = frame();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->width, 1280u);
  // Three seconds leave slack above the expected one, yet still catch a capturer that waits for a
  // change on the screen.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);

  // The pointer lands where it was sent, the stream's metadata says so, and a click,
  // a key, a typed text and the wheel arrive in the native window.
  ASSERT_TRUE(input_->move_pointer({640, 400}));
  // One pixel of difference is accepted on either axis.
  auto moved = oracle_->wait_for([](const OracleEvent& e) {
    return str(e, "event") == "motion" && std::abs(num(e, "x") - 640) <= 1 && std::abs(num(e, "y") - 400) <= 1;
  }, 5s);
  EXPECT_TRUE(moved) << moved.error();
  // The position arrives with the stream, so it only moves on while frames are being pulled. Fifty
  // frames bound the wait, and the check after the loop decides.
  for (int i = 0; i < 50 && pointer_->position() != media::PixelPoint{640, 400}; ++i) {
    (void)frame();
  }
  EXPECT_EQ(pointer_->position(), (media::PixelPoint{640, 400}));
  std::optional<media::PointerImage> image;
  // The cursor's picture also comes through the stream; a frame is pulled only while there is none
  // yet.
  for (int i = 0; i < 50 && !image; ++i) {
    image = pointer_->image(std::nullopt);
    if (!image) (void)frame();
  }
  ASSERT_TRUE(image) << "no pointer image in the stream's metadata";
  EXPECT_GT(image->width, 0u);
  // One array element per pixel, not one per byte.
  EXPECT_EQ(image->argb.size(), static_cast<std::size_t>(image->width) * image->height);

  ASSERT_TRUE(input_->press_button(media::MouseButton::Left));
  ASSERT_TRUE(input_->release_button(media::MouseButton::Left));
  // Waits for the release, the second half of the click. The oracle numbers the left button 1 and
  // the right one 3.
  auto clicked = oracle_->wait_for([](const OracleEvent& e) {
    return str(e, "event") == "button" && num(e, "button") == 1 && !flag(e, "pressed");
  }, 5s);
  EXPECT_TRUE(clicked) << clicked.error();

  ASSERT_TRUE(input_->press_key(media::Key{char32_t{'k'}}));
  ASSERT_TRUE(input_->release_key(media::Key{char32_t{'k'}}));
  auto key = oracle_->wait_for([](const OracleEvent& e) {
    return str(e, "event") == "key" && str(e, "unicode") == "k" && flag(e, "pressed");
  }, 5s);
  EXPECT_TRUE(key) << key.error();

  // Capitals on the AltGr level of the session's Polish keyboard included.
  const std::string text = "Ala ma 2 koty! Zażółć gęślą jaźń, ŻÓŁW.";
  ASSERT_TRUE(input_->type_text(text));
  std::string typed;
  // Adds up the text of the key presses until it equals the whole sentence. A key without text
  // adds nothing. After a wrong or lost character the two can no longer match, so the loop ends
  // when a wait runs out, and the message shows how far the typing got.
  while (typed != text) {
    auto next = oracle_->wait_for([](const OracleEvent& e) { return str(e, "event") == "key" && flag(e, "pressed"); }, 5s);
    ASSERT_TRUE(next) << "typed so far: " << typed;
    typed += str(*next, "unicode");
  }

  ASSERT_TRUE(input_->scroll(media::ScrollAxis::Vertical, 2));
  // A wheel turn may be reported as a direction or as a vertical distance, so either form counts.
  auto scrolled = oracle_->wait_for([](const OracleEvent& e) {
    return str(e, "event") == "scroll" && (str(e, "direction") == "down" || num(e, "dy") > 0);
  }, 5s);
  EXPECT_TRUE(scrolled) << scrolled.error();

  // A key and a button left held are let go by the end of control.
  ASSERT_TRUE(input_->press_key(media::Key{media::NamedKey::Shift}));
  ASSERT_TRUE(input_->press_button(media::MouseButton::Right));
  // Neither is released by name: the two waits below succeed only if release_all kept track of
  // what was held.
  ASSERT_TRUE(input_->release_all());
  auto shift_up = oracle_->wait_for([](const OracleEvent& e) {
    return str(e, "event") == "key" && str(e, "name") == "Shift_L" && !flag(e, "pressed");
  }, 5s);
  EXPECT_TRUE(shift_up) << shift_up.error();
  auto right_up = oracle_->wait_for([](const OracleEvent& e) {
    return str(e, "event") == "button" && num(e, "button") == 3 && !flag(e, "pressed");
  }, 5s);
  EXPECT_TRUE(right_up) << right_up.error();

  // Stopping ends the portal session: no more input, and a new share asks again.
  testing::run_until_complete(ctx_, capturer_->stop());
  // The input adapter was not stopped itself; it fails because the link it shares with the
  // capturer has no session any more.
  auto after = input_->move_pointer({10, 10});
  ASSERT_FALSE(after);
  EXPECT_EQ(after.kind(), ErrorKind::Unavailable);
  // The same adapters must work again after a stop, without being rebuilt.
  ASSERT_TRUE(start_with(DialogAnswer::ShareWithControl));
  EXPECT_TRUE(input_->move_pointer({100, 100}));
}

TEST_F(PortalAdapters, AStudentWhoDoesNotAllowControlSharesOnlyTheScreen) {
  ASSERT_TRUE(start_with(DialogAnswer::ShareOnly));
  // The screen is shared as usual; only the input calls below are refused.
  EXPECT_TRUE(frame());
  auto moved = input_->move_pointer({10, 10});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "the student did not allow remote pointer in the desktop's dialog");
  auto typed = input_->type_text("x");
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.kind(), ErrorKind::Unavailable);
}

// A refusal is reported as Cancelled, apart from the Unavailable of a missing session or
// permission, and leaves input without a session.
TEST_F(PortalAdapters, CancellingTheDesktopsDialogIsANoInPolish) {
  auto started = start_with(DialogAnswer::Cancel);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.kind(), ErrorKind::Cancelled);
  EXPECT_EQ(started.error(), "uczeń nie zgodził się na udostępnienie ekranu w oknie swojego pulpitu");
  EXPECT_FALSE(input_->move_pointer({10, 10}));
}

TEST_F(PortalAdapters, TheEndOfControlClosesAnOpenDialogAtOnce) {
  // The interrupt has to come from a second thread, since this one is held inside start() until
  // the dialog is gone. No DialogAnswerer runs here, so nothing else closes the dialog.
  std::thread stopper([this] {
    std::this_thread::sleep_for(2s);  // the dialog is up by then
    capturer_->interrupt_start();
  });
  const auto before = std::chrono::steady_clock::now();
  auto started = testing::run_until_complete(ctx_, capturer_->start(std::nullopt, 20));
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.kind(), ErrorKind::Cancelled);
  // The limit includes the two seconds the stopper sleeps, so about eight remain for the closing
  // itself.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  // The dialog went with it, and the desktop's portal still answers the next share.
  ASSERT_TRUE(start_with(DialogAnswer::ShareWithControl));
  EXPECT_TRUE(frame());
}

}  // namespace
}  // namespace zelbra::platform::wayland
