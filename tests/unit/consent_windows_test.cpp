/*
 * Exercises the consent and overlay windows without a desktop. Two tests pin the fixed options of
 * each window; the other two run the show and close coroutines against a fake shell that writes
 * down open, close and deliver requests as lines of text and remembers which labels are open.
 * Comparing the whole list of lines shows both the order of the requests and that nothing extra
 * was asked for. Setting the fake's failure text makes opening fail, which lets the error path be
 * tested too.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <string>
#include <vector>

#include "app/page_events.hpp"
#include "consent/consent_window.hpp"
#include "overlay/overlay_window.hpp"
#include "platform/window_shell.hpp"
#include "support/run_coro.hpp"
#include "util/strict_json.hpp"

namespace zelbra {
namespace {

// A shell whose "UI thread" is whoever posts: enough to check what the window
// classes ask of it and in which order.
class RecordingShell final : public platform::WindowShell {
 public:
  // Runs the work before returning, so whatever it asks of the shell is already recorded when the
  // caller goes on.
  void post(std::function<void()> fn) override { fn(); }
  void present_main_window() override {}
  void quit() override {}

  Result<void> open_window(const WindowOptions& options) override {
    // Recorded before the failure check, so a refused open still leaves its line; the last check
    // of the overlay test depends on that.
    calls.push_back("open " + options.label);
    if (open_failure) return fail(*open_failure);
    // A second open under the same label succeeds and keeps the first options.
    if (!open.contains(options.label)) open.emplace(options.label, options);
    return {};
  }
  void close_window(const std::string& label) override {
    // Recorded even when the label is not open; erasing an absent key does nothing.
    calls.push_back("close " + label);
    open.erase(label);
  }
  bool is_window_open(const std::string& label) const override { return open.contains(label); }
  void set_user_close_handler(const std::string&, std::function<void()>) override {}
  void deliver_event_to(const std::string& label, const std::string& event,
                        const boost::json::value& payload) override {
    calls.push_back(fmt::format("deliver {} {} {}", label, event, json::serialize(payload)));
  }
  void set_remote_control_active(bool) override {}

  std::vector<std::string> calls;
  std::map<std::string, WindowOptions> open;
  // While this is set, opening fails with this text and the label is not added to the open ones.
  std::optional<std::string> open_failure;
};

TEST(ConsentWindowOptions, FixedAlwaysOnTopFocused) {
  const auto o = consent::consent_window_options();
  EXPECT_EQ(o.label, "consent");
  EXPECT_EQ(o.page, "consent.html");
  EXPECT_EQ(o.title, "Prośba o przejęcie kontroli");
  EXPECT_EQ(o.width, 420);
  EXPECT_EQ(o.height, 250);
  EXPECT_FALSE(o.resizable);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_TRUE(o.focus);
  EXPECT_TRUE(o.decorated);
  EXPECT_FALSE(o.position.has_value());
  EXPECT_EQ(consent::consent_window_options(/*with_desktop_note=*/true).height, 350) << "room for the note";
}

TEST(OverlayWindowOptions, ThinBarThatDoesNotTakeTheFocus) {
  const auto o = overlay::overlay_window_options();
  EXPECT_EQ(o.label, "overlay");
  EXPECT_EQ(o.page, "overlay.html");
  EXPECT_TRUE(o.top_bar);
  EXPECT_GT(o.height, 0);
  EXPECT_LE(o.height, 64);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_FALSE(o.decorated);
  EXPECT_FALSE(o.focus);
  EXPECT_FALSE(o.focus_on_map);
  EXPECT_TRUE(o.skip_taskbar);
}

TEST(ShellConsentWindow, OpensOnceAndReportsBuilderErrors) {
  boost::asio::io_context ctx;
  RecordingShell shell;
  consent::ShellConsentWindow window(shell);
  EXPECT_TRUE(testing::run_coro(ctx, window.show()).ok());
  EXPECT_TRUE(testing::run_coro(ctx, window.show()).ok());  // an open window is left alone
  // Two shows but one line: the second must succeed without reaching the shell, which would have
  // recorded it.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"open consent"}));
  testing::run_coro(ctx, window.close());
  testing::run_coro(ctx, window.close());
  // Only the end state is checked, so how often the shell hears about the close is left open.
  EXPECT_FALSE(shell.is_window_open("consent"));

  // The window has to be closed by now, since show() on an open one never reaches the shell and
  // could not fail.
  shell.open_failure = "no display";
  auto failed = testing::run_coro(ctx, window.show());
  ASSERT_FALSE(failed.ok());
  // The shell supplies only "no display"; the prefix comes from the window class.
  EXPECT_EQ(failed.error(), "consent window builder: no display");
}

TEST(ShellOverlayWindow, OpensThenHandsThePageTheControllersName) {
  boost::asio::io_context ctx;
  RecordingShell shell;
  // The name reaches the page the way the application routes it.
  auto bus = std::make_shared<EventBus>();
  // Has to be in place before show(), because this route turns the bus event into the deliver call
  // expected below.
  route_events_to_windows(*bus, shell);
  overlay::ShellOverlayWindow window(shell, bus);
  EXPECT_TRUE(testing::run_coro(ctx, window.show("Pani Ania")).ok());
  testing::run_coro(ctx, window.close());
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"open overlay",
                                                   R"(deliver overlay overlay:show {"controllerName":"Pani Ania"})",
                                                   "close overlay"}));
  shell.open_failure = "no display";
  EXPECT_FALSE(testing::run_coro(ctx, window.show("x")).ok());
  // The refused open is the last request, so nothing was delivered to a page that does not exist.
  EXPECT_EQ(shell.calls.back(), "open overlay");
}

}  // namespace
}  // namespace zelbra
