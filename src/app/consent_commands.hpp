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

// The bar is the student's sign that someone else has control: it never goes away
// while control goes on. Closed by anything but its STOP button (the window manager,
// a key the controller sent, a client destroying it), it ends control with the reason
// "overlay_closed". `tasks` runs the revoke.
void revoke_when_overlay_closed(platform::WindowShell& shell, TaskGroup& tasks,
                                std::shared_ptr<consent::ConsentManager> manager);

}  // namespace zelbra
