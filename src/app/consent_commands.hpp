// The consent window's three commands and the overlay's stop command.
#pragma once

#include <memory>

#include "bridge/command_router.hpp"
#include "consent/consent_manager.hpp"

namespace zelbra {

// get_pending_consent, grant_control {"requestId"}, deny_control {"requestId"},
// overlay_revoke. Which window may call which is in register_window_permissions.
void register_consent_commands(CommandRouter& router, std::shared_ptr<consent::ConsentManager> manager);

}  // namespace zelbra
