/*
 * Checks which invocations CommandRouter lets through to a handler and what text a refused one
 * gets back. The fixture registers one plain handler and one coroutine handler, and its call()
 * dispatches, drives the io_context and hands back the reply. Bad calls from a table, two good
 * ones and a throwing handler go through it. The last test builds its own router with window
 * permissions but no handlers, and tells a permitted command from a forbidden one by the refusal
 * text.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <map>
#include <set>

#include "bridge/command_router.hpp"
#include "app/shell_commands.hpp"

namespace zelbra {
namespace {

constexpr const char* kOrigin = "zelbra-app://app";

class CommandRouterTest : public ::testing::Test {
 protected:
  CommandRouterTest() : router(ctx.get_executor()) {
    router.allow_origin(kOrigin);
    // "missing_command" is permitted but gets no handler, so a call to it passes the window check
    // and reaches the "not found" answer.
    router.allow("main", {"echo", "later", "missing_command"});
    // The handler reads "text" without checking it. That relies on the router having matched the
    // arguments against this list first; at() would throw on a missing key.
    router.add_sync("echo", {{"text", ArgType::String}, {"flag", ArgType::Bool}},
                    [](const boost::json::object& args) -> CommandResult { return args.at("text"); });
    // The 5 ms wait means the reply cannot come from inside dispatch(): it arrives only while
    // call() runs the io_context. The counter goes up after the wait, so it counts runs that got
    // past it.
    router.add_async("later", {}, [this](boost::json::object) -> boost::asio::awaitable<CommandResult> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await timer.async_wait(boost::asio::use_awaitable);
      ++async_runs;
      co_return boost::json::value("done");
    });
  }

  // Dispatches and runs the runtime until the reply came.
  CommandResult call(std::string window, std::string origin, std::string command, boost::json::value args) {
    std::optional<CommandResult> result;
    router.dispatch(Invocation{std::move(window), std::move(origin), std::move(command), std::move(args)},
                    [&](CommandResult r) { result.emplace(std::move(r)); });
    // run() leaves the io_context stopped once it is out of work, so without restart() the second
    // call in one test would return at once with no reply. The callback writes to a local by
    // reference, which holds because run() returns after the pending work is done.
    ctx.restart();
    ctx.run();
    EXPECT_TRUE(result.has_value()) << "no reply";
    return result ? std::move(*result) : CommandResult(fail("no reply"));
  }

  boost::asio::io_context ctx;
  CommandRouter router;
  int async_runs = 0;
};

TEST_F(CommandRouterTest, RefusesBeforeTheHandlerRuns) {
  struct Case {
    const char* name;
    std::string window, origin, command;
    boost::json::value args;
    std::string error;
  };
  // The error texts show how far a call got: origin, window permission, handler lookup, then
  // arguments. The lookalike origin begins with the permitted one, so a prefix comparison would
  // let it through. A null "text" is expected to count as a missing key.
  const Case cases[] = {
      {"foreign origin", "main", "https://evil.example", "echo", boost::json::parse(R"({"text":"x","flag":true})"),
       "command echo refused: page origin not allowed"},
      {"origin lookalike", "main", "zelbra-app://app.evil", "echo",
       boost::json::parse(R"({"text":"x","flag":true})"), "command echo refused: page origin not allowed"},
      {"window without permission", "consent", kOrigin, "echo", boost::json::parse(R"({"text":"x","flag":true})"),
       "command echo not allowed in window consent"},
      {"allowed but unknown", "main", kOrigin, "missing_command", boost::json::object(),
       "command missing_command not found"},
      {"args not an object", "main", kOrigin, "echo", boost::json::parse("[1]"),
       "invalid args for command echo: expected an object"},
      {"missing argument", "main", kOrigin, "echo", boost::json::parse(R"({"flag":true})"),
       "invalid args `text` for command `echo`: missing required key text"},
      {"null argument", "main", kOrigin, "echo", boost::json::parse(R"({"text":null,"flag":true})"),
       "invalid args `text` for command `echo`: missing required key text"},
      {"wrong type", "main", kOrigin, "echo", boost::json::parse(R"({"text":5,"flag":true})"),
       "invalid args `text` for command `echo`: expected a string"},
      {"second argument wrong", "main", kOrigin, "echo", boost::json::parse(R"({"text":"x","flag":"yes"})"),
       "invalid args `flag` for command `echo`: expected a boolean"},
  };
  for (const auto& c : cases) {
    auto result = call(c.window, c.origin, c.command, c.args);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name;
  }
}

TEST_F(CommandRouterTest, RunsSyncAndAsyncHandlers) {
  // "extra" is not among the declared arguments and must not make the call fail.
  auto echoed = call("main", kOrigin, "echo", boost::json::parse(R"({"text":"cześć","flag":false,"extra":1})"));
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  EXPECT_EQ(*echoed, boost::json::value("cześć"));

  auto later = call("main", kOrigin, "later", boost::json::object());
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(*later, boost::json::value("done"));
  EXPECT_EQ(async_runs, 1);
}

TEST_F(CommandRouterTest, AsyncHandlerExceptionBecomesARejection) {
  router.allow("main", {"boom"});
  // The co_return after the throw is what makes this lambda a coroutine. The exception therefore
  // surfaces when the awaitable runs, not when the handler is called, and must still become a
  // reply with the command's name in front.
  router.add_async("boom", {}, [](boost::json::object) -> boost::asio::awaitable<CommandResult> {
    throw std::runtime_error("kaput");
    co_return boost::json::value(nullptr);
  });
  auto result = call("main", kOrigin, "boom", boost::json::object());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "boom: kaput");
}

TEST(WindowPermissions, EachWindowCallsOnlyItsOwnCommands) {
  boost::asio::io_context ctx;
  CommandRouter router(ctx.get_executor());
  router.allow_origin(kOrigin);
  register_window_permissions(router);
  // The last four names, from list_cached_sessions on, are in no window's set below, so they must
  // be refused in all three windows. The loops cover 3 windows times 19 commands, 57 pairs.
  const std::vector<std::string> all = {
      "get_current_user", "start_pkce_login", "logout", "api_get", "open_in_browser", "get_app_info",
      "open_log_folder", "get_device_info", "set_device_name", "check_for_update_now", "install_update",
      "get_pending_consent", "grant_control", "deny_control", "overlay_revoke", "list_cached_sessions",
      "join_session", "leave_session", "leave_livekit_room"};
  const std::map<std::string, std::set<std::string>> allowed = {
      {"main",
       {"get_current_user", "start_pkce_login", "logout", "api_get", "open_in_browser", "get_app_info",
        "open_log_folder", "get_device_info", "set_device_name", "check_for_update_now", "install_update"}},
      {"consent", {"get_pending_consent", "grant_control", "deny_control"}},
      {"overlay", {"overlay_revoke"}},
  };
  for (const auto& [window, commands] : allowed) {
    for (const auto& command : all) {
      // Nothing runs the io_context here, so the test also requires both refusals to be delivered
      // before dispatch() returns.
      std::optional<CommandResult> result;
      router.dispatch(Invocation{window, kOrigin, command, boost::json::object()},
                      [&](CommandResult r) { result.emplace(std::move(r)); });
      ASSERT_TRUE(result.has_value());
      // No handlers are registered here: an allowed command gets as far as "not found".
      const std::string expected = commands.contains(command)
                                       ? "command " + command + " not found"
                                       : "command " + command + " not allowed in window " + window;
      EXPECT_EQ(result->error(), expected) << window << " " << command;
    }
  }
}

}  // namespace
}  // namespace zelbra
