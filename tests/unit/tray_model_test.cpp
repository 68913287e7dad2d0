// The tray's menus per state, the routing of chosen items to the consent actions,
// and the controller that installs menus and looks on a (fake) platform tray.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json/parse.hpp>
#include <deque>

#include "tray/tray_model.hpp"
#include "app/tray_controller.hpp"
#include "logging/log.hpp"
#include "platform/tray.hpp"

namespace zelbra {
namespace {

namespace asio = boost::asio;
using tray::Menu;
using tray::MenuItem;

// Items in menu order as "id|label" ("---" for a separator), for readable tables.
std::vector<std::string> describe(const Menu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) {
    if (item.separator) {
      // A separator must carry no id. The check sits in the helper, so each table row that goes
      // through describe gets it as well, and a failure is recorded without stopping the
      // comparison.
      EXPECT_TRUE(item.id.empty());
      out.push_back("---");
    } else {
      EXPECT_TRUE(item.enabled) << item.id;
      out.push_back(item.id + "|" + item.label);
    }
  }
  return out;
}

TEST(TrayMenus, EachStateHasItsItemsInOrder) {
  struct Case {
    std::string what;
    std::optional<std::string> controller;
    std::vector<std::string> items;
  };
  // The byte 0xff cannot occur in UTF-8, so the last row expects it replaced by the three bytes ef
  // bf bd, which encode U+FFFD. The rest of the name must survive.
  const std::vector<Case> cases = {
      {"idle", std::nullopt,
       {"tray_stop_share|Zatrzymaj udostępnianie", "---", "tray_show|Pokaż okno", "tray_quit|Zakończ"}},
      {"consent", "Anna Nowak",
       {"tray_consent_allow|✓ Pozwól sterować: Anna Nowak", "tray_consent_deny|✗ Odmów", "---",
        "tray_show|Pokaż okno", "tray_quit|Zakończ"}},
      {"consent, default name", "Nauczyciel",
       {"tray_consent_allow|✓ Pozwól sterować: Nauczyciel", "tray_consent_deny|✗ Odmów", "---",
        "tray_show|Pokaż okno", "tray_quit|Zakończ"}},
      // An empty name still means a pending request; the listener substitutes the default before this.
      {"consent, empty name", "",
       {"tray_consent_allow|✓ Pozwól sterować: ", "tray_consent_deny|✗ Odmów", "---", "tray_show|Pokaż okno",
        "tray_quit|Zakończ"}},
      {"consent, ill-formed UTF-8 repaired", std::string("Jan\xff"),
       {"tray_consent_allow|✓ Pozwól sterować: Jan\xef\xbf\xbd", "tray_consent_deny|✗ Odmów", "---",
        "tray_show|Pokaż okno", "tray_quit|Zakończ"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(tray::menu_for(c.controller)), c.items) << c.what;
  }
  // The choice hangs on whether the optional holds a value, not on the text in it: nullopt gives
  // the idle menu, and any string, even an empty one, gives the consent menu.
  EXPECT_EQ(tray::menu_for(std::nullopt), tray::idle_menu());
  EXPECT_EQ(tray::menu_for(std::string("X")), tray::consent_menu("X"));
}

TEST(TrayMenus, ControllerNameOrTheDefault) {
  EXPECT_EQ(tray::controller_display_name("Pani Ewa"), "Pani Ewa");
  EXPECT_EQ(tray::controller_display_name(""), "Nauczyciel");
}

// Records every call; the consent calls answer from what the test arranged.
class RecordingActions final : public tray::TrayActions {
 public:
  std::vector<std::string> calls;
  // When set, grant still records its call and then fails with this text, so a test can tell a
  // refused grant from one that was not attempted.
  std::optional<std::string> grant_error;

  void show_main_window() override { calls.push_back("show"); }
  void quit() override { calls.push_back("quit"); }
  // An awaitable starts lazily: the body, including the push into calls, runs once the coroutine
  // is resumed, not when grant is called. The id is taken by value so that it lives in the
  // coroutine frame after the caller has returned.
  asio::awaitable<Result<void>> grant(std::string request_id) override {
    calls.push_back("grant " + request_id);
    if (grant_error) co_return fail(*grant_error);
    co_return Result<void>{};
  }
  asio::awaitable<void> deny(std::string request_id) override {
    calls.push_back("deny " + request_id);
    co_return;
  }
  asio::awaitable<void> revoke(std::string reason) override {
    calls.push_back("revoke " + reason);
    co_return;
  }
};

TEST(TrayMenuHandler, RoutesEachItemToItsAction) {
  struct Case {
    std::string item;
    std::optional<std::string> offered;  // the request of the consent menu installed
    std::optional<std::string> grant_error;
    std::vector<std::string> calls;
    std::string logged;  // a line that must be there, empty for none
  };
  const std::vector<Case> cases = {
      {"tray_show", "r1", std::nullopt, {"show"}, ""},
      {"tray_quit", "r1", std::nullopt, {"quit"}, ""},
      {"tray_stop_share", "r1", std::nullopt, {"revoke controllee_stopped"}, ""},
      {"tray_consent_allow", "r1", std::nullopt, {"grant r1"}, ""},
      {"tray_consent_allow", "r1", "backend POST failed: status 409 Conflict: gone",
       {"grant r1"},
       "ERROR zelbra_desktop_lib::tray: tray consent allow → on_grant failed error=\"backend POST failed: status 409 "
       "Conflict: gone\""},
      // The idle menu was installed before the user chose the item: nothing is granted.
      {"tray_consent_allow", std::nullopt, std::nullopt, {},
       "WARN zelbra_desktop_lib::tray: tray consent allow — brak pending requestu"},
      {"tray_consent_deny", "r2", std::nullopt, {"deny r2"}, ""},
      {"tray_consent_deny", std::nullopt, std::nullopt, {}, ""},
      {"tray_unknown", "r1", std::nullopt, {}, ""},
      {"", "r1", std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // The capture has to exist before the handler runs, or the lines the row expects would be
    // missed.
    log::Capture capture;
    asio::io_context runtime;
    auto actions = std::make_shared<RecordingActions>();
    actions->grant_error = c.grant_error;
    tray::TrayMenuHandler handler(actions, runtime.get_executor());
    // Stands in for the controller, which fills this slot when it installs a menu. An empty slot
    // means that no consent request is on offer.
    handler.offered()->set(c.offered);

    handler.on_item(c.item);
    // Runs what on_item started and returns once no work is left, so the checks below see the
    // finished state. Without it the coroutines would not have run and calls would lack their
    // entries.
    runtime.run();

    EXPECT_EQ(actions->calls, c.calls);
    EXPECT_EQ(handler.running(), 0u);
    // Rows that expect no message still check the log, but just for lines of the tray target;
    // lines from other parts are allowed.
    if (c.logged.empty()) {
      for (const auto& line : capture.lines()) EXPECT_EQ(line.find("zelbra_desktop_lib::tray"), std::string::npos) << line;
    } else {
      EXPECT_TRUE(capture.contains(c.logged)) << ::testing::PrintToString(capture.lines());
    }
  }
}

TEST(TrayMenuHandler, ConsentItemsRunOnTheRuntimeNotInTheClick) {
  asio::io_context runtime;
  auto actions = std::make_shared<RecordingActions>();
  tray::TrayMenuHandler handler(actions, runtime.get_executor());
  handler.offered()->set("r1");

  handler.on_item("tray_consent_allow");
  handler.on_item("tray_stop_share");
  // The click must return before a consent action begins. The two coroutines count as running from
  // the moment they are started, so the count is 2 while calls is still empty.
  EXPECT_TRUE(actions->calls.empty());
  EXPECT_EQ(handler.running(), 2u);

  runtime.run();
  EXPECT_EQ(handler.running(), 0u);
  // Checks the number of calls and not their order, so the test does not tie the handler to an
  // order between independent coroutines.
  EXPECT_EQ(actions->calls.size(), 2u);
}

// Runs posted work when the test says so, like a UI thread that is busy meanwhile.
class QueuedUi final : public UiDispatcher {
 public:
  void post(std::function<void()> fn) override { queue.push_back(std::move(fn)); }
  void drain() {
    while (!queue.empty()) {
      // The task is moved out and popped before it runs, so it may post more work without
      // disturbing the entry being executed. Such new work lands at the back and is run by the
      // same drain.
      auto fn = std::move(queue.front());
      queue.pop_front();
      fn();
    }
  }
  std::deque<std::function<void()>> queue;
};

// The counters go up on each attempt, failed or not, while menu and icon hold the last value that
// was accepted. That lets a test distinguish "was not asked" from "was asked and refused".
class FakeTray final : public platform::Tray {
 public:
  std::optional<Menu> menu;
  std::optional<tray::IconImage> icon;
  int menu_sets = 0;
  int icon_sets = 0;
  std::optional<std::string> menu_error;
  std::optional<std::string> icon_error;

  Result<void> set_menu(const Menu& m) override {
    ++menu_sets;
    // Returning before the assignment keeps the previous menu in place, as a platform would that
    // could not build the new one.
    if (menu_error) return fail(*menu_error);
    menu = m;
    return {};
  }
  Result<void> set_icon(const tray::IconImage& image) override {
    ++icon_sets;
    if (icon_error) return fail(*icon_error);
    icon = image;
    return {};
  }
  // Handlers are dropped, so this fake cannot deliver clicks; a test that needs one calls
  // TrayMenuHandler::on_item itself.
  void set_item_handler(ItemHandler) override {}
  void set_click_handler(ClickHandler) override {}
};

TEST(TrayController, InstallsIdleThenFollowsConsentAndSharing) {
  QueuedUi ui;
  FakeTray fake;
  auto offered = std::make_shared<tray::OfferedRequest>();
  // The locals above are destroyed after the controller, so the tray and the queue outlive it.
  // Keep this order when adding members to the setup.
  tray::TrayController controller(fake, ui, offered);

  controller.install();
  EXPECT_EQ(fake.menu_sets, 0) << "changes wait for the UI thread";
  ui.drain();
  EXPECT_EQ(fake.menu, tray::idle_menu());
  ASSERT_TRUE(fake.icon);
  EXPECT_EQ(fake.icon->rgba, tray::icon_for(tray::Look::Idle).rgba);

  // "consent:request" → "consent:granted" → "screen:sharing" true → "consent:revoked".
  controller.set_tray_consent(tray::ConsentOffer{"r1", "Pani Ewa"});
  ui.drain();
  EXPECT_EQ(fake.menu, tray::consent_menu("Pani Ewa"));
  // The slot is read after the drain because menu and request id change together on the UI thread.
  EXPECT_EQ(offered->get(), "r1");

  // Both changes are queued before one drain, so they must be independent: the menu goes back to
  // idle while the icon turns to the sharing look.
  controller.set_tray_consent(std::nullopt);
  controller.set_sharing_look(true);
  ui.drain();
  EXPECT_EQ(fake.menu, tray::idle_menu());
  EXPECT_FALSE(offered->get().has_value());
  EXPECT_EQ(fake.icon->rgba, tray::icon_for(tray::Look::Sharing).rgba);
  EXPECT_FALSE(fake.icon->template_image);

  // Consent is already cleared here, so this also covers a repeated nullopt, which must leave the
  // idle menu in place.
  controller.set_tray_consent(std::nullopt);
  controller.set_sharing_look(false);
  ui.drain();
  EXPECT_EQ(fake.menu, tray::idle_menu());
  EXPECT_EQ(fake.icon->rgba, tray::icon_for(tray::Look::Idle).rgba);
}

TEST(TrayController, FailedMenuKeepsThePreviousOneAndWarns) {
  QueuedUi ui;
  FakeTray fake;
  auto offered = std::make_shared<tray::OfferedRequest>();
  tray::TrayController controller(fake, ui, offered);
  controller.set_tray_consent(tray::ConsentOffer{"r1", "Pani Ewa"});
  ui.drain();

  log::Capture capture;
  // The failure is switched on after the first menu was installed, so there is a previous menu and
  // request that must be kept.
  fake.menu_error = "no indicator";
  controller.set_tray_consent(std::nullopt);
  ui.drain();

  EXPECT_EQ(fake.menu, tray::consent_menu("Pani Ewa"));
  // If the slot were cleared while the consent menu stayed visible, choosing "allow" in it would
  // find no request and grant nothing.
  EXPECT_EQ(offered->get(), "r1") << "the menu that stays keeps its request";
  EXPECT_TRUE(capture.contains("WARN zelbra_desktop_lib::tray: set_tray_consent: build menu failed error=\"no indicator\""))
      << ::testing::PrintToString(capture.lines());

  // A failure must not stick: the same change asked for again, now that the tray accepts it, has
  // to go through.
  fake.menu_error.reset();
  controller.set_tray_consent(std::nullopt);
  ui.drain();
  EXPECT_EQ(fake.menu, tray::idle_menu());
}

TEST(TrayController, FailedIconKeepsThePreviousOneAndWarns) {
  QueuedUi ui;
  FakeTray fake;
  // This test follows the icon alone, so it passes no request slot; the controller has to accept a
  // null one.
  tray::TrayController controller(fake, ui, nullptr);
  controller.set_sharing_look(true);
  ui.drain();

  log::Capture capture;
  fake.icon_error = "disk full";
  controller.set_sharing_look(false);
  ui.drain();

  EXPECT_EQ(fake.icon->rgba, tray::icon_for(tray::Look::Sharing).rgba);
  EXPECT_TRUE(capture.contains("WARN zelbra_desktop_lib::tray: tray icon update failed look=idle error=\"disk full\""))
      << ::testing::PrintToString(capture.lines());
}

TEST(TrayController, ShellTintingGivesTheTemplateIdleIcon) {
  QueuedUi ui;
  FakeTray fake;
  tray::TrayController controller(fake, ui, nullptr, tray::Tinting::ByShell);
  // Here install runs with a null slot, so the idle menu must be installed without touching it.
  controller.install();
  ui.drain();
  ASSERT_TRUE(fake.icon);
  EXPECT_TRUE(fake.icon->template_image);
  EXPECT_EQ(fake.icon->rgba, tray::draw_glyph(tray::kIdleColour));
}

}  // namespace
// A click on "Pozwól" in the menu built for one request grants that request, even
// when another has become pending since (its menu not yet installed on the UI thread).
TEST(TrayController, AllowGrantsTheRequestItsMenuWasBuiltFor) {
  QueuedUi ui;
  FakeTray fake;
  asio::io_context runtime;
  auto actions = std::make_shared<RecordingActions>();
  tray::TrayMenuHandler handler(actions, runtime.get_executor());
  // The controller writes to the very slot the handler reads, which is what links a click to the
  // menu on screen.
  tray::TrayController controller(fake, ui, handler.offered());

  controller.set_tray_consent(tray::ConsentOffer{"r1", "Pani Ewa"});
  ui.drain();
  // r1 ends and r2 arrives; their menus wait for the UI thread, where the click comes first.
  controller.set_tray_consent(std::nullopt);
  // Two changes are now queued, clearing and r2, but the slot still holds r1 because nothing has
  // been drained since.
  controller.set_tray_consent(tray::ConsentOffer{"r2", "Pan Adam"});
  // The id has to be read at the click. The coroutine runs only in runtime.run() below, after the
  // drain has put r2 in the slot, so a handler that read the slot from the coroutine would grant
  // r2 to a user who was shown r1.
  handler.on_item("tray_consent_allow");
  ui.drain();
  // By now r2's menu is installed, so the same handler must pick up the new id.
  handler.on_item("tray_consent_deny");
  runtime.run();
  EXPECT_EQ(actions->calls, (std::vector<std::string>{"grant r1", "deny r2"}));
}

}  // namespace zelbra
