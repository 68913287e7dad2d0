// The GTK shell's windows with the app's real pages on a real X server: the bar's page
// learns the controller's name however the load and the event are timed, the bar is a
// dock that keeps a window manager's maximised windows below it, a window destroyed
// from outside counts as closed by the user, and XTest input (the controller's) does not
// reach a window that takes local input only while control is on. Runs under Xvfb
// (`xdotool` clicks through XTest; `openbox` is the window manager where one is needed).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "overlay/overlay_window.hpp"
#include "platform/linux/gui/gtk_shell.hpp"
#include "platform/opener.hpp"



namespace zelbra {
namespace {

using namespace std::chrono_literals;

class NoOpener final : public platform::Opener {
 public:
  Result<void> open(std::string_view) override { return {}; }
};

// Runs the UI loop until `done` holds or `timeout` passes; says whether it held.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

void spin_for(std::chrono::milliseconds time) {
  spin_until([] { return false; }, time);
}

GtkWindow* toplevel(const std::string& role) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item; item = item->next) {
    auto* window = GTK_WINDOW(item->data);
    const char* window_role = gtk_window_get_role(window);
    if (window_role && role == window_role && gtk_widget_get_mapped(GTK_WIDGET(window))) found = window;
  }
  g_list_free(windows);
  return found;
}

// Evaluates `script` in the page of the window with this label, from outside the page,
// and answers its value as text (nullopt while that fails).
std::optional<std::string> page_value(const std::string& label, const std::string& script) {
  GtkWindow* window = toplevel(label);
  if (!window) return std::nullopt;
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
  struct Answer {
    bool done = false;
    std::optional<std::string> text;
  } answer;
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Answer*>(data);
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (value) {
          char* text = jsc_value_to_string(value);
          out->text = text ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        out->done = true;
      },
      &answer);
  spin_until([&] { return answer.done; }, 10s);
  return answer.text;
}

std::string run(const std::string& command) {
  gchar* out = nullptr;
  gint status = 0;
  g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, nullptr);
  std::string text = out ? out : "";
  g_free(out);
  return text;
}

class GtkShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    router_.allow_origin(platform::page_source().origin);
    router_.allow("overlay", {"overlay_revoke"});
    router_.add_sync("overlay_revoke", {}, [this](const boost::json::object&) -> CommandResult {
      ++stops_;
      return boost::json::value(nullptr);
    });
    shell_.set_router(router_);
  }

  void TearDown() override {
    for (const char* label : {"overlay", "consent", "main", "bar"}) shell_.close_window(label);
    spin_for(200ms);
  }

  std::string controller_text() {
    return page_value("overlay", "document.getElementById('controller').textContent").value_or("");
  }

  // The STOP button's centre on the screen, once it stays put: the bar sizes itself to its
  // text after the page loads, and a busy machine may not have settled it yet.
  std::pair<int, int> stop_button(const std::string& label) {
    auto centre = [&]() -> std::optional<std::pair<int, int>> {
      auto rect = page_value(label,
                             "(() => { const r = document.getElementById('btn-stop').getBoundingClientRect();"
                             " return r.width > 0 ? `${Math.round(r.x + r.width / 2)} ${Math.round(r.y + r.height / 2)}` : ''; })()");
      int x = 0, y = 0, origin_x = 0, origin_y = 0;
      if (!rect || std::sscanf(rect->c_str(), "%d %d", &x, &y) != 2) return std::nullopt;
      gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(toplevel(label))), &origin_x, &origin_y);
      return std::pair{origin_x + x, origin_y + y};
    };
    std::optional<std::pair<int, int>> last;
    std::optional<std::pair<int, int>> now;
    spin_until([&] {
      last = std::exchange(now, centre());
      if (now && now == last) return true;
      spin_for(150ms);
      return false;
    });
    EXPECT_TRUE(now.has_value()) << "the STOP button never showed";
    return now.value_or(std::pair{0, 0});
  }

  boost::asio::io_context io_;
  CommandRouter router_{io_.get_executor()};
  platform::GtkShell shell_{std::make_shared<NoOpener>(), "default-src 'self'; style-src 'self' 'unsafe-inline'"};
  int stops_ = 0;
};

// The bar is opened right after the consent window closes, the event sent at once, as
// the consent manager does; the page must show the name every time, whatever came first.
TEST_F(GtkShellTest, TheBarNamesTheControllerEveryTime) {
  ASSERT_TRUE(shell_.open_window(main_window_options()));
  struct Round {
    bool main_open;
    bool consent_before;
    std::chrono::milliseconds send_after;
    std::string name;
  };
  const Round rounds[] = {
      {true, true, 0ms, "Anna Kowalczyk"},   {true, true, 0ms, "Jan Nowak"},
      {true, false, 0ms, "Zofia Wiśniewska"}, {true, true, 30ms, "Piotr Zieliński"},
      {false, true, 0ms, "Anna Kowalczyk"},  {false, false, 0ms, "Jan Nowak"},
      {false, true, 0ms, "Ewa Lewandowska"},
  };
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.name);
    if (!round.main_open) shell_.close_window("main");
    if (round.consent_before) {
      ASSERT_TRUE(shell_.open_window(WindowOptions{.label = "consent", .page = "consent.html", .width = 420,
                                                   .height = 250}));
      spin_until([&] { return toplevel("consent") != nullptr; });
      spin_for(300ms);
      shell_.close_window("consent");
    }
    ASSERT_TRUE(shell_.open_window(overlay::overlay_window_options()));
    if (round.send_after > 0ms) spin_for(round.send_after);
    shell_.deliver_event_to("overlay", "overlay:show", boost::json::object{{"controllerName", round.name}});
    EXPECT_TRUE(spin_until([&] { return controller_text() == round.name; }, 20s))
        << "the bar shows \"" << controller_text() << "\"";
    shell_.close_window("overlay");
    spin_for(100ms);
  }
}

// Once the page listens, a later event goes straight to it (a missing name shows the
// fallback), not into the queue for a listener that already exists.
TEST_F(GtkShellTest, ALaterEventReachesAListeningBar) {
  ASSERT_TRUE(shell_.open_window(overlay::overlay_window_options()));
  shell_.deliver_event_to("overlay", "overlay:show", boost::json::object{{"controllerName", "Anna Kowalczyk"}});
  ASSERT_TRUE(spin_until([&] { return controller_text() == "Anna Kowalczyk"; }));
  shell_.deliver_event_to("overlay", "overlay:show", boost::json::object{});
  EXPECT_TRUE(spin_until([&] { return controller_text() == "Instruktor"; }));
}

TEST_F(GtkShellTest, TheBarIsADockThatReservesItsStrip) {
  ASSERT_TRUE(shell_.open_window(overlay::overlay_window_options()));
  ASSERT_TRUE(spin_until([] { return toplevel("overlay") != nullptr; }));
  GdkWindow* bar = gtk_widget_get_window(GTK_WIDGET(toplevel("overlay")));
  EXPECT_EQ(gdk_window_get_type_hint(bar), GDK_WINDOW_TYPE_HINT_DOCK);

  GdkAtom type = nullptr;
  gint format = 0, length = 0;
  guchar* data = nullptr;
  ASSERT_TRUE(gdk_property_get(bar, gdk_atom_intern_static_string("_NET_WM_STRUT_PARTIAL"),
                               gdk_atom_intern_static_string("CARDINAL"), 0, 12 * 4, FALSE, &type, &format,
                               &length, &data));
  ASSERT_EQ(format, 32);
  ASSERT_EQ(length, static_cast<gint>(12 * sizeof(long)));
  const long* strut = reinterpret_cast<const long*>(data);
  GdkRectangle area{};
  gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), 0), &area);
  EXPECT_EQ(strut[0], 0);
  EXPECT_EQ(strut[2], area.y + 48);  // top: down to the bar's lower edge
  EXPECT_EQ(strut[8], area.x);
  EXPECT_EQ(strut[9], area.x + area.width - 1);
  g_free(data);
}

// Under a real window manager: a maximised window of another program starts below the bar.
TEST_F(GtkShellTest, MaximisedWindowsStartBelowTheBar) {
  gchar* openbox_path = g_find_program_in_path("openbox");
  if (!openbox_path) GTEST_SKIP() << "openbox is not installed";
  g_free(openbox_path);
  gchar* argv[] = {const_cast<gchar*>("openbox"), const_cast<gchar*>("--sm-disable"), nullptr};
  GPid openbox = 0;
  ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &openbox, nullptr));
  struct Stop {
    GPid pid;
    ~Stop() {
      kill(pid, SIGTERM);
      g_spawn_close_pid(pid);
    }
  } stop{openbox};
  // Managing: it has put its check window on the root.
  ASSERT_TRUE(spin_until([] {
    return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos;
  }));

  ASSERT_TRUE(shell_.open_window(overlay::overlay_window_options()));
  ASSERT_TRUE(spin_until([] { return toplevel("overlay") != nullptr; }));
  spin_for(500ms);

  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(other), "another program");
  gtk_window_set_default_size(GTK_WINDOW(other), 300, 200);
  gtk_window_maximize(GTK_WINDOW(other));
  gtk_widget_show_all(other);
  GdkRectangle frame{};
  const bool maximised = spin_until([&] {
    GdkWindow* window = gtk_widget_get_window(other);
    if (!window || !(gdk_window_get_state(window) & GDK_WINDOW_STATE_MAXIMIZED)) return false;
    gdk_window_get_frame_extents(window, &frame);
    return frame.width > 1000;
  });
  spin_for(300ms);
  gdk_window_get_frame_extents(gtk_widget_get_window(other), &frame);
  gtk_widget_destroy(other);
  ASSERT_TRUE(maximised);
  EXPECT_GE(frame.y, 48) << "the maximised window's frame starts at y=" << frame.y;
}

TEST_F(GtkShellTest, AWindowDestroyedFromOutsideCountsAsClosedByTheUser) {
  int closes = 0;
  shell_.set_user_close_handler("overlay", [&] { ++closes; });

  // The app's own close is no surprise.
  ASSERT_TRUE(shell_.open_window(overlay::overlay_window_options()));
  ASSERT_TRUE(spin_until([] { return toplevel("overlay") != nullptr; }));
  shell_.close_window("overlay");
  spin_for(300ms);
  EXPECT_EQ(closes, 0);

  // Destroyed without a close request, as GTK destroys a toplevel whose X window another
  // client destroyed (`xdotool windowclose`).
  ASSERT_TRUE(shell_.open_window(overlay::overlay_window_options()));
  ASSERT_TRUE(spin_until([] { return toplevel("overlay") != nullptr; }));
  gtk_widget_destroy(GTK_WIDGET(toplevel("overlay")));
  EXPECT_TRUE(spin_until([&] { return !shell_.is_window_open("overlay"); }));
  EXPECT_EQ(closes, 1);

  // The window manager's close request: once, not again when the window goes.
  ASSERT_TRUE(shell_.open_window(overlay::overlay_window_options()));
  ASSERT_TRUE(spin_until([] { return toplevel("overlay") != nullptr; }));
  gtk_window_close(toplevel("overlay"));
  EXPECT_TRUE(spin_until([&] { return !shell_.is_window_open("overlay"); }));
  spin_for(300ms);
  EXPECT_EQ(closes, 2);
}

// xdotool clicks the STOP button through XTest, as the controller's clicks arrive.
TEST_F(GtkShellTest, InjectedClicksAreDroppedOnlyInLocalInputWindowsWhileControlIsOn) {
  struct Row {
    bool local_input_only;
    bool control_active;
    bool reaches_the_page;
  };
  const Row rows[] = {
      {true, true, false},   // the student's own window while controlled
      {true, false, true},   // not controlled: nothing is filtered
      {false, true, true},   // the bar's STOP takes the controller's click too
      {true, true, false},   // on again after off
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << "local_input_only=" << row.local_input_only
                                    << " control_active=" << row.control_active);
    shell_.set_remote_control_active(row.control_active);
    auto options = overlay::overlay_window_options();
    options.local_input_only = row.local_input_only;
    ASSERT_TRUE(shell_.open_window(options));
    ASSERT_TRUE(spin_until([] { return toplevel("overlay") != nullptr; }));
    spin_for(700ms);  // the bar settles at its full width first
    const auto [x, y] = stop_button("overlay");
    const int before = stops_;
    run("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1");
    if (row.reaches_the_page) {
      EXPECT_TRUE(spin_until([&] { return stops_ == before + 1; }, 10s));
    } else {
      spin_for(1500ms);
      EXPECT_EQ(stops_, before);
      // The button is still there and enabled: the click never reached it.
      EXPECT_EQ(page_value("overlay", "String(document.getElementById('btn-stop').disabled)"), "false");
    }
    shell_.close_window("overlay");
    // Off the button's place, so the next bar does not open under the pointer.
    run("xdotool mousemove --sync 600 400");
    spin_for(200ms);
  }
  shell_.set_remote_control_active(false);
}

}  // namespace
}  // namespace zelbra
