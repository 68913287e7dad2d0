// Commands that reach the back end and the push channel's session cache: api_get,
// list_cached_sessions, join_session, leave_session.
#pragma once

#include <functional>
#include <memory>

#include "bridge/command_router.hpp"
#include "coordinator/session_snapshot.hpp"
#include "coordinator/backend_client.hpp"
#include "coordinator/coordinator_client.hpp"

namespace zelbra {

struct CoordinatorCommandDeps {
  std::shared_ptr<coordinator::BackendClient> backend;
  std::shared_ptr<coordinator::CoordinatorSlot> slot;
  std::shared_ptr<SessionSnapshot> snapshot;
  std::function<Result<void>(std::string_view event, const boost::json::value& payload)> emit;
};

void register_coordinator_commands(CommandRouter& router, CoordinatorCommandDeps deps);

}  // namespace zelbra
