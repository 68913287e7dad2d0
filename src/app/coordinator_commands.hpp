// Commands that reach the back end and the push channel's session cache: api_get,
// list_cached_sessions, join_session, leave_session.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

#include "bridge/command_router.hpp"
#include "config/config.hpp"
#include "coordinator/session_snapshot.hpp"
#include "auth/auth_service.hpp"
#include "coordinator/backend.hpp"
#include "coordinator/coordinator_client.hpp"

namespace zelbra {

struct CoordinatorCommandDeps {
  boost::asio::any_io_executor executor;
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<coordinator::CoordinatorSlot> slot;
  std::shared_ptr<SessionSnapshot> snapshot;
  config::EnvLookup env;
  std::function<Result<void>(std::string_view event, const boost::json::value& payload)> emit;
  coordinator::BackendClientOptions client_options;
};

void register_coordinator_commands(CommandRouter& router, CoordinatorCommandDeps deps);

}  // namespace zelbra
