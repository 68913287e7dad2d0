// Sign-in, silent restore and sign-out as commands of the main window.
#pragma once

#include <functional>
#include <memory>

#include "app/command_router.hpp"
#include "auth/auth_service.hpp"
#include "runtime/blocking.hpp"

namespace zelbra {

struct AuthCommandDeps {
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<auth::IdentityStore> store;
  BlockingPool* blocking = nullptr;
  auth::BrowserLauncher open_browser;
  // Runs after a sign-in or a silent restore (pairing and the push channel join it
  // later); its failures do not change the command's result.
  std::function<boost::asio::awaitable<void>()> bring_up;
};

void register_auth_commands(CommandRouter& router, AuthCommandDeps deps);

}  // namespace zelbra
