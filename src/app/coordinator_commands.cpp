#include "app/coordinator_commands.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace zelbra {
namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::commands";
using Deps = std::shared_ptr<CoordinatorCommandDeps>;

// The main window's reads of the back end. Only a path on the back end's own host is
// sent, so a page can never hand the bearer token to another server.
boost::asio::awaitable<CommandResult> api_get(Deps deps, std::string path) {
  if (!coordinator::is_safe_api_path(path)) co_return fail("żądanie nieudane: niedozwolona ścieżka");
  auto call = co_await deps->backend->prepare("GET", path);
  if (!call) co_return fail(fmt::format("brak tokenu: {}", call.error()));
  auto response = co_await deps->backend->send(*call);
  if (!response) co_return fail(fmt::format("żądanie nieudane: {}", response.error()));
  if (!response->is_success()) {
    log::warn(kTarget, "api_get: odpowiedź nie-2xx",
              {log::field("path", path), log::field("status", std::to_string(response->status))});
    co_return fail(fmt::format("HTTP {}", response->status));
  }
  co_return boost::json::value(std::move(response->body));
}

std::string string_arg(const boost::json::object& args, std::string_view name) {
  return std::string(args.at(name).get_string());  // presence and type are checked by the router
}

}  // namespace

void register_coordinator_commands(CommandRouter& router, CoordinatorCommandDeps deps) {
  auto shared = std::make_shared<CoordinatorCommandDeps>(std::move(deps));
  router.add_async("api_get", {{"path", ArgType::String}},
                   [shared](boost::json::object args) { return api_get(shared, string_arg(args, "path")); });
}

}  // namespace zelbra
