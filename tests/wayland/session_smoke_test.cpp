// The Wayland test session itself (tests/wayland/run-in-session.sh): the oracle window
// comes up at the monitor's size, the desktop's share dialog is answered as asked, and
// mutter's virtual keyboard types into a native window, Polish letters included.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "support/test_env.hpp"
#include "wayland/desktop_dialog.hpp"
#include "wayland/oracle.hpp"

namespace zelbra::testing::wayland {
namespace {

using namespace std::chrono_literals;

constexpr auto kReadyLimit = 20s;
constexpr auto kEventLimit = 10s;

// Returns the reason to skip, or an empty string when the tests can run. The empty default makes
// an unset variable and an empty one count the same.
std::string session_skip_reason() {
  if (env_or("WAYLAND_DISPLAY", "").empty() || env_or("DBUS_SESSION_BUS_ADDRESS", "").empty())
    return "needs the headless GNOME session: run through tests/wayland/run-in-session.sh";
  return {};
}

// Every test has the oracle up, fullscreen, as a student's desktop has some window.
class WaylandSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = session_skip_reason(); !reason.empty()) GTEST_SKIP() << reason;
    auto launched = Oracle::launch();
    // An oracle that is Unavailable skips the test; other launch errors fail it.
    if (!launched && launched.kind() == ErrorKind::Unavailable) GTEST_SKIP() << launched.error();
    ASSERT_TRUE(launched) << launched.error();
    oracle_ = std::move(*launched);
    auto ready = oracle_->wait_ready(kReadyLimit);
    ASSERT_TRUE(ready) << ready.error();
    // Kept for the size test, which reads the window's width and height from this event.
    ready_ = std::move(*ready);
  }

  std::unique_ptr<Oracle> oracle_;
  OracleEvent ready_;
};

TEST_F(WaylandSession, TheOracleIsReadyAtTheMonitorSize) {
  // What the session script gave the virtual monitor.
  int width = 0, height = 0;
  // The result is the count of numbers read, so 2 means that both sides of the "x" were there:
  // "1280x800" gives width 1280 and height 800.
  ASSERT_EQ(std::sscanf(env_or("ZELBRA_WAYLAND_MONITOR", "1280x800").c_str(), "%dx%d", &width, &height), 2);
  EXPECT_EQ(ready_.at("width").as_int64(), width);
  EXPECT_EQ(ready_.at("height").as_int64(), height);
}

// Mutter adds Shift (level 2) or AltGr (level 3) by itself, but not both: a capital
// Polish letter needs Shift held in the stroke. The Polish letters need the session's
// Polish layout.
TEST_F(WaylandSession, MutterInputTypesIntoTheFocusedWindow) {
  auto input = MutterInput::open();
  ASSERT_TRUE(input) << input.error();
  // Keystrokes go to whichever window has the focus, so typing before the oracle reports it could
  // lose the first letters.
  auto focused = oracle_->wait_for(
      [](const OracleEvent& event) { return event_name(event) == "focus" && event.at("in").as_bool(); }, kEventLimit);
  ASSERT_TRUE(focused) << focused.error();

  // The keysyms to hold together, the text the window should report for them, and the keysym it
  // should see.
  struct Letter {
    std::vector<std::uint32_t> stroke;
    const char* typed;
    std::uint32_t keyval;
  };
  // Keysyms are not always code points: Z, a and ó have the same number in both, but ż is U+017C
  // with keysym 0x1bf. Z is sent alone because mutter adds the Shift, while Ż is sent as Shift
  // with 0x1bf and must arrive as 0x1af.
  const Letter word[] = {{{0x5a}, "Z", 0x5a},    {{0x61}, "a", 0x61},   {{0x1bf}, "ż", 0x1bf},
                         {{0xf3}, "ó", 0xf3},    {{0x1b3}, "ł", 0x1b3}, {{0x1e6}, "ć", 0x1e6},
                         {{keysym::kShiftLeft, 0x1bf}, "Ż", 0x1af}};
  for (const auto& letter : word) {
    SCOPED_TRACE(letter.typed);
    auto typed = (*input)->stroke(letter.stroke);
    ASSERT_TRUE(typed) << typed.error();
    // Matching on the text skips the press of Shift itself and the releases left from earlier
    // strokes.
    auto pressed = oracle_->wait_for(
        [&](const OracleEvent& event) {
          return event_name(event) == "key" && event.at("pressed").as_bool() &&
                 event.at("unicode").as_string() == letter.typed;
        },
        kEventLimit);
    ASSERT_TRUE(pressed) << pressed.error() << " (mutter drops keysyms its layout lacks: is the layout Polish?)";
    EXPECT_EQ(pressed->at("keyval").as_int64(), letter.keyval);
  }
}

// --- the share dialog, through a minimal client of the desktop portal -----------------

struct VariantUnref {
  // Drops one reference. unique_ptr does not call its deleter for null, so a failed call's null
  // result needs no check.
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kRemoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* kScreenCast = "org.freedesktop.portal.ScreenCast";
// Limits a single D-Bus call, which returns as soon as the portal has accepted the request. The
// answer itself comes later as a signal and has the longer kAnswerLimit.
constexpr int kCallTimeoutMs = 10'000;
constexpr auto kAnswerLimit = 30s;

// Response codes of org.freedesktop.portal.Request.
constexpr std::uint32_t kResponseSuccess = 0;
constexpr std::uint32_t kResponseCancelled = 1;
constexpr std::uint32_t kResponseOther = 2;

// The portal's answer to one request; it owns the results, so strings borrowed from them are valid
// only as long as it lives.
struct PortalResponse {
  std::uint32_t code = 0;
  VariantPtr results;  // a{sv}
};

// Just enough of the portal to see what the dialog answered; the product's own portal
// code has tests of its own.
class PortalProbe {
 public:
  // The bus connection is the one GIO shares across the process, but the main context is the
  // probe's own: Response signals are handled only while request() runs that context. A failed
  // connection leaves bus_ null, so check connected() before anything else.
  PortalProbe() : bus_(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)), context_(g_main_context_new()) {}
  ~PortalProbe() {
    g_main_context_unref(context_);
    if (bus_) g_object_unref(bus_);
  }
  PortalProbe(const PortalProbe&) = delete;
  PortalProbe& operator=(const PortalProbe&) = delete;

  bool connected() const { return bus_ != nullptr; }

  // Calls `method` with the arguments `build` makes around the request's handle_token,
  // and waits for the request's Response.
  Result<PortalResponse> request(const char* interface, const char* method,
                                 const std::function<GVariant*(const char* token)>& build);

  // Returns the object path of the new session, which the later calls take as their first
  // argument. The caller ends it with close_session().
  Result<std::string> create_session();
  void close_session(const std::string& session);

 private:
  std::string request_path(const std::string& token) const;
  static void on_response(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                          gpointer response);
  static gboolean on_deadline(gpointer late);

  GDBusConnection* bus_;
  GMainContext* context_;
};

// Works out the request's object path before the call is made, as the portal builds it from the
// caller's bus name and token: ":1.42" with "zelbra_smoke_1" gives
// /org/freedesktop/portal/desktop/request/1_42/zelbra_smoke_1.
std::string PortalProbe::request_path(const std::string& token) const {
  std::string sender = g_dbus_connection_get_unique_name(bus_);
  sender.erase(0, 1);  // the ':'
  for (auto& c : sender)
    if (c == '.') c = '_';
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// Stores the answer in the local variable of request() that was passed as user data, which ends
// its loop. Parameters of another type are ignored, and the wait goes on to its deadline.
void PortalProbe::on_response(GDBusConnection*, const char*, const char*, const char*, const char*,
                              GVariant* parameters, gpointer response) {
  auto* answer = static_cast<std::optional<PortalResponse>*>(response);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  std::uint32_t code = 0;
  // The "@" hands out a new reference to the dictionary, which the VariantPtr below takes over.
  g_variant_get(parameters, "(u@a{sv})", &code, &results);
  *answer = PortalResponse{code, VariantPtr(results)};
}

gboolean PortalProbe::on_deadline(gpointer late) {
  *static_cast<bool*>(late) = true;
  // One shot: the flag alone ends the loop in request().
  return G_SOURCE_REMOVE;
}

Result<PortalResponse> PortalProbe::request(const char* interface, const char* method,
                                            const std::function<GVariant*(const char* token)>& build) {
  // Unique per connection, and every probe shares the process's connection.
  static std::atomic<int> requests = 0;
  // The token goes both into the call's options through `build` and into the path listened on; if
  // the two differed, the Response would never be seen.
  const std::string token = "zelbra_smoke_" + std::to_string(++requests);
  const std::string path = request_path(token);
  std::optional<PortalResponse> answer;
  // Subscribed before the call: the answer may come before the call returns.
  g_main_context_push_thread_default(context_);
  // GLib delivers a signal in the context that was the thread's default at the time of
  // subscribing. Without the push above, the callback would wait in the global context, which
  // nothing here runs.
  const guint subscription =
      g_dbus_connection_signal_subscribe(bus_, kPortal, "org.freedesktop.portal.Request", "Response", path.c_str(),
                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &PortalProbe::on_response, &answer, nullptr);
  g_main_context_pop_thread_default(context_);

  GError* error = nullptr;
  // The handle only shows that the request was accepted. `build` returns a floating variant, which
  // the call takes over, so it is not freed here.
  VariantPtr handle(g_dbus_connection_call_sync(bus_, kPortal, kPortalPath, interface, method, build(token.c_str()),
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, &error));
  if (!handle) {
    // The subscription holds the address of the local `answer`, so each way out of this function
    // has to end it first.
    g_dbus_connection_signal_unsubscribe(bus_, subscription);
    Failure failure = fail(std::string(method) + ": " + error->message);
    g_error_free(error);
    return failure;
  }

  bool late = false;
  // 30 s become 30000 ms. The source has to be attached to context_ by hand, as g_timeout_add
  // would use the global context.
  GSource* timer = g_timeout_source_new(std::chrono::milliseconds(kAnswerLimit).count());
  g_source_set_callback(timer, &PortalProbe::on_deadline, &late, nullptr);
  g_source_attach(timer, context_);
  while (!answer && !late) g_main_context_iteration(context_, TRUE);
  // Needed when the answer came first: the timer would otherwise stay in the context with a
  // pointer to the local `late`. Destroying one that has already fired does nothing.
  g_source_destroy(timer);
  g_source_unref(timer);
  g_dbus_connection_signal_unsubscribe(bus_, subscription);
  // The answer is what counts, so one that arrives together with the deadline is still used.
  if (!answer) {
    // An open dialog must not outlive its client: the desktop's portal crashes then.
    VariantPtr closed(g_dbus_connection_call_sync(bus_, kPortal, path.c_str(), "org.freedesktop.portal.Request",
                                                  "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, nullptr));
    return fail(ErrorKind::TimedOut, std::string(method) + ": no answer from the portal");
  }
  return std::move(*answer);
}

// Builds the options dictionary of a portal call, with the token in it. The builder takes over the
// floating values, and the result is floating too, for the g_variant_new around it to absorb.
GVariant* with_token(const char* token, std::initializer_list<std::pair<const char*, GVariant*>> options) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "handle_token", g_variant_new_string(token));
  for (const auto& [key, value] : options) g_variant_builder_add(&builder, "{sv}", key, value);
  return g_variant_builder_end(&builder);
}

Result<std::string> PortalProbe::create_session() {
  // A lambda so that it can run twice; each run goes through request() and so gets a new token and
  // path.
  const auto attempt = [&] {
    return request(kRemoteDesktop, "CreateSession", [](const char* token) {
      return g_variant_new("(@a{sv})", with_token(token, {{"session_handle_token", g_variant_new_string(token)}}));
    });
  };
  auto created = attempt();
  // The portal's back end may fail its very first request after it started.
  if (created && created->code == kResponseOther) created = attempt();
  if (!created) return created.failure();
  if (created->code != kResponseSuccess) return fail("CreateSession: response " + std::to_string(created->code));
  const char* handle = nullptr;
  // "&s" borrows the string from the results, so it is copied into a std::string before `created`
  // goes away.
  if (!g_variant_lookup(created->results.get(), "session_handle", "&s", &handle))
    return fail("CreateSession: no session_handle");
  return std::string(handle);
}

// Errors are ignored, as this is only cleaning up; the reply is kept just long enough to be freed.
void PortalProbe::close_session(const std::string& session) {
  VariantPtr closed(g_dbus_connection_call_sync(bus_, kPortal, session.c_str(), "org.freedesktop.portal.Session",
                                                "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                nullptr, nullptr));
}

struct DialogCase {
  const char* name;
  DialogAnswer answer;
  std::uint32_t response;
  // The flags are added up, so 3 means both and 0 a share of the screen without control.
  std::uint32_t devices;  // keyboard 1 | pointer 2, when shared
};

// GoogleTest finds this by name and prints the case's name instead of the struct's raw bytes.
void PrintTo(const DialogCase& dialog_case, std::ostream* out) { *out << dialog_case.name; }

// The dialog takes the focus from the fullscreen oracle.
class ShareDialog : public WaylandSession, public ::testing::WithParamInterface<DialogCase> {};

// Goes through the portal's fixed order on one session: create it, select devices, select sources,
// start. The dialog comes with Start, so the first three must succeed whatever the answer is going
// to be.
TEST_P(ShareDialog, TheAnswerReachesThePortal) {
  const auto& expected = GetParam();
  PortalProbe portal;
  ASSERT_TRUE(portal.connected());
  auto session = portal.create_session();
  ASSERT_TRUE(session) << session.error();

  auto devices = portal.request(kRemoteDesktop, "SelectDevices", [&](const char* token) {
    // Keyboard and pointer are both requested in every case, so a difference in what is granted
    // comes from the answer in the dialog.
    return g_variant_new("(o@a{sv})", session->c_str(), with_token(token, {{"types", g_variant_new_uint32(3)}}));
  });
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_EQ(devices->code, kResponseSuccess);
  auto sources = portal.request(kScreenCast, "SelectSources", [&](const char* token) {
    return g_variant_new("(o@a{sv})", session->c_str(),
                         with_token(token, {{"types", g_variant_new_uint32(1)},
                                            {"cursor_mode", g_variant_new_uint32(4)}}));
  });
  ASSERT_TRUE(sources) << sources.error();
  ASSERT_EQ(sources->code, kResponseSuccess);

  // Made before Start, because that request blocks this thread until the dialog has been answered.
  DialogAnswerer answerer(expected.answer);
  auto started = portal.request(kRemoteDesktop, "Start", [&](const char* token) {
    return g_variant_new("(os@a{sv})", session->c_str(), "", with_token(token, {}));
  });
  auto answered = answerer.wait();
  // The session is closed before the first check of the results, since a failed ASSERT returns and
  // would leave it open for the next test.
  portal.close_session(*session);
  ASSERT_TRUE(answered) << answered.error();
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(started->code, expected.response);
  // A cancelled share has no devices or streams to look at.
  if (expected.response != kResponseSuccess) return;
  // Stays 0 if the results have no "devices" entry, which is also the value expected when only the
  // screen is shared.
  std::uint32_t granted = 0;
  g_variant_lookup(started->results.get(), "devices", "u", &granted);
  EXPECT_EQ(granted, expected.devices);
  // The lookup returns a reference of its own, or null if the entry is missing or has another
  // type.
  VariantPtr streams(g_variant_lookup_value(started->results.get(), "streams", G_VARIANT_TYPE("a(ua{sv})")));
  ASSERT_TRUE(streams);
  EXPECT_EQ(g_variant_n_children(streams.get()), 1u);
}

// The last argument names each run after its case, as in
// Answers/ShareDialog.TheAnswerReachesThePortal/ShareOnly. GoogleTest requires these names to be
// unique and without spaces.
INSTANTIATE_TEST_SUITE_P(Answers, ShareDialog,
                         ::testing::Values(DialogCase{"ShareWithControl", DialogAnswer::ShareWithControl,
                                                      kResponseSuccess, 3},
                                           DialogCase{"ShareOnly", DialogAnswer::ShareOnly, kResponseSuccess, 0},
                                           DialogCase{"Cancel", DialogAnswer::Cancel, kResponseCancelled, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zelbra::testing::wayland
