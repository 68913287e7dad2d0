// The whole media side on a real X server, with a recording room standing in for the
// lesson's media server: under an Active consent the real screen goes out as I420
// frames, the controller's input moves the real pointer, the pointer and the
// clipboard come back as data messages; without the consent none of it happens.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <cstdio>
#include <functional>

#include "media/media_room_manager.hpp"
#include "platform/linux/x11/x11_media.hpp"
#include "support/fake_room.hpp"
#include "support/run_coro.hpp"
#include "support/test_consent.hpp"

// Last: its macros (None, Bool, Status) break the headers above.
#include <X11/Xlib.h>

namespace zelbra {
namespace {

using namespace std::chrono_literals;

class RoomOnX11 : public ::testing::Test {
 public:
  void SetUp() override {
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    auto clipboard = platform::x11::create_clipboard();
    ASSERT_TRUE(clipboard) << clipboard.error();
    std::shared_ptr<media::Clipboard> shared_clipboard = std::move(*clipboard);
    auto pointer = platform::x11::create_pointer_source();
    ASSERT_TRUE(pointer) << pointer.error();
    manager = media::MediaRoomManager::create(
        ctx.get_executor(),
        media::RoomManagerDeps{
            .create_room = [this]() -> Result<std::unique_ptr<media::Room>> {
              room = std::make_shared<testing::FakeRoom>();
              return std::unique_ptr<media::Room>(std::make_unique<testing::SharedFakeRoom>(room));
            },
            .capturer = platform::x11::create_screen_capturer(),
            .injector = std::make_shared<media::InputInjector>([] { return platform::x11::create_input_synthesizer(); },
                                                               shared_clipboard),
            .pointer = std::shared_ptr<media::PointerSource>(std::move(*pointer)),
            .clipboard = shared_clipboard,
            .consent = consent,
        },
        media::RoomManagerTimings{.clipboard = {.poll = 100ms}});
  }
  void TearDown() override {
    if (manager) testing::run_until_complete(ctx, manager->shutdown());
    manager.reset();
    if (display) XCloseDisplay(display);
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return testing::run_loop_until(ctx, done, limit);
  }
  void deliver(std::string payload, std::string sender = "teacher") {
    boost::asio::post(ctx, [this, payload = std::move(payload), sender = std::move(sender)] {
      room->deliver(media::room_event::DataReceived{payload, sender});
    });
  }
  std::pair<int, int> pointer() {
    Window root_return, child;
    int x = 0, y = 0, wx, wy;
    unsigned mask;
    XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &x, &y, &wx, &wy, &mask);
    return {x, y};
  }
  // xclip stays behind as the clipboard's owner until another program takes it over or
  // the test's X server ends.
  static void copy_with_xclip(const std::string& text) {
    FILE* pipe = popen("xclip -selection clipboard", "w");
    ASSERT_NE(pipe, nullptr);
    fputs(text.c_str(), pipe);
    ASSERT_EQ(pclose(pipe), 0);
  }
  static std::string paste_with_xclip() {
    FILE* pipe = popen("xclip -o -selection clipboard 2>/dev/null", "r");
    if (!pipe) return {};
    std::string text;
    char buffer[256];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    pclose(pipe);
    return text;
  }
  std::vector<boost::json::object> sent(std::string_view kind) {
    std::vector<boost::json::object> out;
    for (const auto& data : room->sent()) {
      auto message = boost::json::parse(data.payload).as_object();
      if (message.at("t").as_string() == kind) out.push_back(std::move(message));
    }
    return out;
  }

  Display* display = nullptr;
  boost::asio::io_context ctx;
  std::shared_ptr<testing::TestConsent> consent = std::make_shared<testing::TestConsent>();
  std::shared_ptr<testing::FakeRoom> room;
  std::shared_ptr<media::MediaRoomManager> manager;
};

TEST_F(RoomOnX11, AnActiveConsentSharesTheScreenAndObeysOnlyItsController) {
  copy_with_xclip("tekst sprzed sterowania");  // on the clipboard before control begins
  consent->set(media::ActiveControl{.session_id = "s-1", .controller_user_id = "teacher"});
  ASSERT_TRUE(testing::run_until_complete(ctx, manager->join("s-1", "wss://lk", "t")));
  ASSERT_EQ(room->publications().size(), 1u);
  EXPECT_EQ(room->calls().at(1), "publish_screen_track screen 1920x1080 4000000 20");
  auto id = room->publications().at(0).id;
  ASSERT_TRUE(run_until([&] { return room->frames_pushed(id) >= 3; }));
  EXPECT_EQ(room->last_frame(), (media::FrameSize{1920, 1080}));

  // The controller's input moves the real pointer; somebody else's does not.
  deliver(R"({"t":"mousemove","x":0.25,"y":0.5,"seq":1,"ts":1})");
  ASSERT_TRUE(run_until([&] { return pointer() == std::pair{480, 540}; }));
  deliver(R"({"t":"mousemove","x":0.75,"y":0.75,"seq":2,"ts":1})", "student-2");
  deliver(R"({"t":"mousemove","x":0.5,"y":0.1,"seq":3,"ts":1})");
  ASSERT_TRUE(run_until([&] { return pointer() == std::pair{960, 108}; }));

  // The pointer's position and image come back.
  ASSERT_TRUE(run_until([&] {
    auto positions = sent("cursor_pos");
    return !sent("cursor_shape").empty() && !positions.empty() &&
           positions.back().at("x").to_number<double>() == 0.5 &&
           std::abs(positions.back().at("y").to_number<double>() - 0.1) < 0.001;
  }));

  // Text another program copies goes to the controller; what was there when control
  // began does not.
  run_until([] { return false; }, 400ms);
  copy_with_xclip("zażółć gęślą jaźń");
  ASSERT_TRUE(run_until([&] {
    auto copies = sent("clipboard_changed");
    return !copies.empty() && copies.back().at("text").as_string() == "zażółć gęślą jaźń";
  }));
  EXPECT_EQ(sent("clipboard_changed").size(), 1u);

  // The controller's "clipboard" paste leaves its text on the clipboard for every
  // program (and presses Ctrl+V, which the synthesizer's own tests watch arrive).
  deliver(R"({"t":"paste","text":"Zadanie 3: x² + 1","mode":"clipboard","seq":5,"ts":1})");
  ASSERT_TRUE(run_until([&] { return paste_with_xclip() == "Zadanie 3: x² + 1"; }));

  // Revoked: the screen goes down and input is no longer applied.
  consent->set(std::nullopt);
  testing::run_until_complete(ctx, manager->stop_screen_share());
  EXPECT_TRUE(room->publications().empty());
  deliver(R"({"t":"mousemove","x":0.9,"y":0.9,"seq":4,"ts":1})");
  run_until([] { return false; }, 300ms);
  EXPECT_EQ(pointer(), (std::pair{960, 108}));
}

}  // namespace
}  // namespace zelbra
