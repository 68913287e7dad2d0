// The consent window's three commands and the overlay's stop command.
#pragma once

#include <memory>

#include "bridge/command_router.hpp"
#include "consent/consent_manager.hpp"
#include "platform/window_shell.hpp"
#include "runtime/task_group.hpp"

namespace zelbra {

// get_pending_consent, grant_control {"requestId"}, deny_control {"requestId"},
// overlay_revoke. Which window may call which is in register_window_permissions.
void register_consent_commands(CommandRouter& router, std::shared_ptr<consent::ConsentManager> manager);

// When the student closes the consent window with the window manager, its page's
// unload handler does not run: the pending request is denied here, as the page's
// "Odmów" would deny it, instead of waiting for its time-out. `tasks` runs the deny.
void deny_when_consent_window_closed(platform::WindowShell& shell, TaskGroup& tasks,
                                     std::shared_ptr<consent::ConsentManager> manager);

}  // namespace zelbra
