// Sign-in, silent restore and sign-out as commands of the main window.
#pragma once

#include <functional>
#include <memory>

#include "bridge/command_router.hpp"
#include "auth/auth_service.hpp"
#include "runtime/blocking.hpp"

namespace zelbra {

struct AuthCommandDeps {
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<auth::IdentityStore> store;
  BlockingPool* blocking = nullptr;
  auth::BrowserLauncher open_browser;
  // Runs after a sign-in or a silent restore: pairing, the push channel, one snapshot.
  // Its error (a pairing failure) fails the interactive sign-in; the silent restore
  // drops it.
  std::function<boost::asio::awaitable<Result<void>>()> bring_up;
  // Runs before signing out: ends remote control, leaves the room, stops the push channel.
  std::function<boost::asio::awaitable<void>()> before_logout;
  // Starting at login: switched on by an interactive sign-in, off by signing out. May
  // be empty (a platform without login items).
  std::function<Result<void>(bool)> set_launch_at_login;
};

// Returns the handler of "get_current_user", for a start without a window: the same
// restore and bring-up the main window's page asks for.
std::function<boost::asio::awaitable<CommandResult>()> register_auth_commands(CommandRouter& router,
                                                                               AuthCommandDeps deps);

}  // namespace zelbra
