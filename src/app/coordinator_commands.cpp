#include "app/coordinator_commands.hpp"

#include <boost/json/array.hpp>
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

boost::asio::awaitable<CommandResult> list_cached_sessions(Deps deps) {
  (void)co_await deps->snapshot->run_once();
  boost::json::array sessions;
  if (auto client = co_await deps->slot->client()) {
    for (const auto& session : client->sessions().all()) sessions.push_back(coordinator::to_json(session));
  }
  co_return boost::json::value(std::move(sessions));
}

boost::asio::awaitable<CommandResult> join_session(Deps deps, std::string session_id) {
  auto client = co_await deps->slot->client();
  if (!client) co_return fail("coordinator not started");
  auto session = client->sessions().find(session_id);
  if (!session) co_return fail(fmt::format("session {} not found in cache", session_id));
  if (auto emitted = deps->emit("desktop:join_session_requested", coordinator::to_json(*session)); !emitted) {
    co_return fail(fmt::format("emit: {}", emitted.error()));
  }
  co_return boost::json::value(nullptr);
}

boost::asio::awaitable<CommandResult> leave_session(Deps deps, std::string session_id) {
  if (auto emitted = deps->emit("desktop:leave_session_requested", boost::json::value(session_id)); !emitted) {
    co_return fail(fmt::format("emit: {}", emitted.error()));
  }
  co_return boost::json::value(nullptr);
}

std::string string_arg(const boost::json::object& args, std::string_view name) {
  return std::string(args.at(name).get_string());  // presence and type are checked by the router
}

}  // namespace

void register_coordinator_commands(CommandRouter& router, CoordinatorCommandDeps deps) {
  auto shared = std::make_shared<CoordinatorCommandDeps>(std::move(deps));
  router.add_async("api_get", {{"path", ArgType::String}},
                   [shared](boost::json::object args) { return api_get(shared, string_arg(args, "path")); });
  router.add_async("list_cached_sessions", {}, [shared](boost::json::object) { return list_cached_sessions(shared); });
  router.add_async("join_session", {{"sessionId", ArgType::String}}, [shared](boost::json::object args) {
    return join_session(shared, string_arg(args, "sessionId"));
  });
  router.add_async("leave_session", {{"sessionId", ArgType::String}}, [shared](boost::json::object args) {
    return leave_session(shared, string_arg(args, "sessionId"));
  });
}

}  // namespace zelbra
