// The main window's reads of the back end: api_get.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "bridge/command_router.hpp"
#include "config/config.hpp"
#include "auth/auth_service.hpp"
#include "coordinator/backend.hpp"

namespace zelbra {

struct CoordinatorCommandDeps {
  boost::asio::any_io_executor executor;
  std::shared_ptr<auth::AuthService> auth;
  config::EnvLookup env;
  coordinator::BackendClientOptions client_options;
};

void register_coordinator_commands(CommandRouter& router, CoordinatorCommandDeps deps);

}  // namespace zelbra
