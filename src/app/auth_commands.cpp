/*
 * Connects the sign-in, restore and sign-out commands to the auth service. Registration moves the
 * dependencies into one shared object, and each handler passes its pointer by value into a
 * coroutine, so they stay alive while it is suspended. Sign-in and restore both finish with the
 * bring-up hook and answer with the user as JSON. They differ on failure: sign-in reports errors
 * to the page, restore logs them.
 */
#include "app/auth_commands.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "logging/log.hpp"

namespace zelbra {
namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::commands";

// Its callers have already signed the user in or out, so a failed change is logged and does not
// alter the command's answer.
void set_launch_at_login(const AuthCommandDeps& deps, bool enabled) {
  if (!deps.set_launch_at_login) return;
  if (auto set = deps.set_launch_at_login(enabled); !set)
    log::warn(kTarget, "start at login not changed", {log::field("enabled", enabled), log::field("error", set.error())});
}

// The start-up session restore: the held session, else a silent refresh for the last
// user. Every failure ends in null: the page then offers the sign-in button.
boost::asio::awaitable<CommandResult> get_current_user(std::shared_ptr<AuthCommandDeps> deps) {
  auto user = co_await deps->auth->current_user();
  if (!user) {
    log::warn(kTarget, "current_user with cached token failed", {log::field("e", user.error())});
    // Named, not written inside the co_await: g++ 12 mishandles temporaries there.
    auto read_last_user = [store = deps->store] { return store->read_last_user(); };
    auto last_user = co_await run_blocking(*deps->blocking, std::move(read_last_user));
    std::optional<std::string> name;
    if (!last_user) {
      log::warn(kTarget, "failed to read last_preferred_username", {log::field("e", last_user.error())});
    } else {
      name = *last_user;
    }
    // Still empty after a failed read of the store; without a name there is nobody to refresh for,
    // so the restore ends here.
    if (!name) co_return boost::json::value(nullptr);
    auto restored = co_await deps->auth->restore_session(*name);
    if (!restored) {
      log::warn(kTarget, "silent refresh failed — fresh login required", {log::field("e", restored.error())});
      co_return boost::json::value(nullptr);
    }
    // Two outcomes are told apart here: an error in the result, handled above, and a successful
    // call that restored nothing. The page sees null for both; the log differs.
    if (!*restored) {
      log::info(kTarget, "brak ważnego refresh tokenu — wymagane ponowne logowanie", {log::field("user", *name)});
      co_return boost::json::value(nullptr);
    }
    // Asked a second time because `user` still holds the first call's error, and the refresh tells
    // this function whether it worked, not who the user is.
    user = co_await deps->auth->current_user();
    if (!user) {
      log::warn(kTarget, "current_user after silent refresh failed", {log::field("e", user.error())});
      co_return boost::json::value(nullptr);
    }
  }
  log::debug(kTarget, "current user known", {log::field("user", user->preferred_username)});
  if (deps->bring_up) {
    auto brought_up = co_await deps->bring_up();
    if (!brought_up) log::warn(kTarget, "bring-up after session restore failed", {log::field("e", brought_up.error())});
  }
  co_return auth::to_json(*user);
}

boost::asio::awaitable<CommandResult> start_pkce_login(std::shared_ptr<AuthCommandDeps> deps) {
  auto user = co_await deps->auth->login_with_pkce(deps->open_browser);
  if (!user) co_return fail(fmt::format("PKCE login failed: {}", user.error()));
  // A signed-in student is reachable for lessons from the next login on; the settings
  // can turn that off.
  set_launch_at_login(*deps, true);
  if (deps->bring_up) {
    auto brought_up = co_await deps->bring_up();
    // Reported as a failed command although the PKCE step has succeeded and start at login has
    // already been requested.
    if (!brought_up) co_return fail(brought_up.error());
  }
  co_return auth::to_json(*user);
}

boost::asio::awaitable<CommandResult> logout(std::shared_ptr<AuthCommandDeps> deps) {
  // Awaited to its end before the session goes. It returns nothing, so it has no error value with
  // which to hold up the sign-out.
  if (deps->before_logout) co_await deps->before_logout();
  auto done = co_await deps->auth->logout();
  // On failure the start-at-login setting keeps its current value, since it is changed after a
  // successful sign-out.
  if (!done) co_return fail(done.error());
  set_launch_at_login(*deps, false);
  co_return boost::json::value(nullptr);
}

}  // namespace

std::function<boost::asio::awaitable<CommandResult>()> register_auth_commands(CommandRouter& router,
                                                                               AuthCommandDeps deps) {
  auto shared = std::make_shared<AuthCommandDeps>(std::move(deps));
  router.add_async("get_current_user", {}, [shared](boost::json::object) { return get_current_user(shared); });
  router.add_async("start_pkce_login", {}, [shared](boost::json::object) { return start_pkce_login(shared); });
  router.add_async("logout", {}, [shared](boost::json::object) { return logout(shared); });
  // Shares the dependencies with the registered commands, so it stays usable apart from the
  // router.
  return [shared] { return get_current_user(shared); };
}

}  // namespace zelbra
