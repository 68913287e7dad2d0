// check_for_update_now and install_update for the main window.
#pragma once

#include <memory>

#include "bridge/command_router.hpp"
#include "update/update_service.hpp"

namespace zelbra {

void register_update_commands(CommandRouter& router, std::shared_ptr<UpdateService> updates);

}  // namespace zelbra
