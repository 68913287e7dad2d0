/*
 * Turns page commands and window closings into calls on the consent manager. Commands await the
 * manager and send its answer back to the page. The close handlers are plain callbacks with nobody
 * to answer, so they spawn a task for the same manager calls.
 */
#include "app/consent_commands.hpp"

namespace zelbra {

namespace asio = boost::asio;

namespace {

using Manager = std::shared_ptr<consent::ConsentManager>;

// Coroutine functions with parameters rather than lambda coroutines: the frame keeps
// the manager and the arguments alive.
asio::awaitable<CommandResult> get_pending_consent(Manager manager) {
  auto pending = co_await manager->pending_request();
  if (!pending) co_return boost::json::value(nullptr);
  co_return consent::request_payload(*pending);
}

asio::awaitable<CommandResult> grant_control(Manager manager, std::string request_id) {
  // The returned value is the failure itself: empty means granted, the reverse of how a `Result`
  // reads.
  auto failed = co_await manager->on_grant(std::move(request_id));
  if (failed) co_return fail(failed->text());
  co_return boost::json::value(nullptr);
}

asio::awaitable<CommandResult> deny_control(Manager manager, std::string request_id) {
  co_await manager->on_deny(std::move(request_id), false);
  co_return boost::json::value(nullptr);
}

// Looks the request up when the task runs, not when the window closes. If it has been answered by
// then, nothing is pending and nothing is denied.
asio::awaitable<void> deny_pending(Manager manager) {
  auto pending = co_await manager->pending_request();
  if (pending) co_await manager->on_deny(std::move(pending->request_id), false);
}

asio::awaitable<void> revoke_for(Manager manager, std::string reason) { co_await manager->revoke(std::move(reason)); }

asio::awaitable<CommandResult> overlay_revoke(Manager manager) {
  co_await manager->revoke("controllee_clicked_stop");
  co_return boost::json::value(nullptr);
}

}  // namespace

void register_consent_commands(CommandRouter& router, Manager manager) {
  router.add_async("get_pending_consent", {}, [manager](boost::json::object) { return get_pending_consent(manager); });
  // The id is copied into a string of its own because an asio awaitable starts suspended: `args`
  // is gone once the lambda returns, before the coroutine body runs.
  router.add_async("grant_control", {{"requestId", ArgType::String}}, [manager](boost::json::object args) {
    return grant_control(manager, std::string(args.at("requestId").get_string()));
  });
  router.add_async("deny_control", {{"requestId", ArgType::String}}, [manager](boost::json::object args) {
    return deny_control(manager, std::string(args.at("requestId").get_string()));
  });
  router.add_async("overlay_revoke", {}, [manager](boost::json::object) { return overlay_revoke(manager); });
}

// The handler is stored under the consent window's label and keeps `tasks` by reference, so the
// task group must outlive the shell's use of the handler. The manager is held by shared pointer.
void deny_when_consent_window_closed(platform::WindowShell& shell, TaskGroup& tasks, Manager manager) {
  shell.set_user_close_handler(consent::consent_window_options().label, [&tasks, manager] {
    tasks.spawn("consent window closed", deny_pending(manager));
  });
}

void revoke_when_overlay_closed(platform::WindowShell& shell, TaskGroup& tasks, Manager manager) {
  shell.set_user_close_handler(overlay::overlay_window_options().label, [&tasks, manager] {
    tasks.spawn("overlay closed", revoke_for(manager, "overlay_closed"));
  });
}

}  // namespace zelbra
