// The main window's reads of the back end: api_get.
#pragma once

#include <functional>
#include <memory>

#include "bridge/command_router.hpp"
#include "coordinator/backend_client.hpp"

namespace zelbra {

struct CoordinatorCommandDeps {
  std::shared_ptr<coordinator::BackendClient> backend;
};

void register_coordinator_commands(CommandRouter& router, CoordinatorCommandDeps deps);

}  // namespace zelbra
