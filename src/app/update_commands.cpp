#include "app/update_commands.hpp"

namespace zelbra {
namespace {

boost::asio::awaitable<CommandResult> check_for_update_now(std::shared_ptr<UpdateService> updates) {
  // A manual check runs during a lesson too, so it always has an answer.
  auto checked = co_await updates->check(true);
  if (!checked) co_return fail(checked.error());
  co_return to_json(checked->value());
}

boost::asio::awaitable<CommandResult> install_update(std::shared_ptr<UpdateService> updates) {
  auto installed = co_await updates->install();
  if (!installed) co_return fail(installed.error());
  co_return boost::json::value(nullptr);
}

}  // namespace

void register_update_commands(CommandRouter& router, std::shared_ptr<UpdateService> updates) {
  router.add_async("check_for_update_now", {},
                   [updates](boost::json::object) { return check_for_update_now(updates); });
  router.add_async("install_update", {}, [updates](boost::json::object) { return install_update(updates); });
  // The check at start-up often finishes before the main window's page listens for
  // "update:available"; the page asks for what is already pending once it listens.
  router.add_sync("get_pending_update", {}, [updates](const boost::json::object&) -> CommandResult {
    auto version = updates->pending()->version();
    return version ? boost::json::value(*version) : boost::json::value(nullptr);
  });
}

}  // namespace zelbra
