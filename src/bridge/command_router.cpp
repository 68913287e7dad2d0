/*
 * Takes a page's call through its checks to a handler and sends the outcome back through the
 * reply. Registration fills the tables of commands, window allowances and origins; dispatch has
 * check read them and stops at the first refusal. A sync handler then runs inside dispatch, while
 * an async one becomes a task in the group that cancel_all reaches. The tables carry no lock, so
 * registration must not overlap with dispatch on another thread.
 */
#include "bridge/command_router.hpp"

#include <fmt/format.h>

#include "logging/log.hpp"

namespace zelbra {
namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::commands";

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::String: return "a string";
    case ArgType::Bool: return "a boolean";
    case ArgType::Number: return "a number";
    case ArgType::Object: return "an object";
    case ArgType::Array: return "an array";
  }
  return "?";
}

// Number takes integers and doubles alike, so 1, -1 and 1.5 all pass; a handler that needs a whole
// or bounded number has to check that itself.
bool has_type(const boost::json::value& value, ArgType type) {
  switch (type) {
    case ArgType::String: return value.is_string();
    case ArgType::Bool: return value.is_bool();
    case ArgType::Number: return value.is_number();
    case ArgType::Object: return value.is_object();
    case ArgType::Array: return value.is_array();
  }
  return false;
}

// Rethrowing is the way to reach the text behind an exception_ptr, which must not be null here.
std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Parameters, not lambda captures: a coroutine's frame keeps its parameters alive,
// while a lambda temporary's captures die at the end of the spawning statement.
boost::asio::awaitable<void> run_async(AsyncHandler handler, boost::json::object args, Reply reply,
                                       std::string name) {
  std::exception_ptr error;
  try {
    reply(co_await handler(std::move(args)));
    co_return;
  } catch (...) {
    error = std::current_exception();
  }
  // A throw of "no network" from a command named login is answered as "login: no network"; an
  // error the handler returns goes out without the prefix.
  reply(fail(fmt::format("{}: {}", name, describe(error))));
}

}  // namespace

CommandRouter::CommandRouter(boost::asio::any_io_executor runtime)
    : runtime_(runtime), tasks_(runtime, std::string(kTarget)) {}

// The null async slot is what makes dispatch take the sync branch. Registering a name again
// replaces its earlier entry.
void CommandRouter::add_sync(std::string name, std::vector<ArgSpec> args, SyncHandler handler) {
  commands_[std::move(name)] = Command{std::move(args), std::move(handler), nullptr};
}

void CommandRouter::add_async(std::string name, std::vector<ArgSpec> args, AsyncHandler handler) {
  commands_[std::move(name)] = Command{std::move(args), nullptr, std::move(handler)};
}

// Repeated calls for one window add up, and names need not be registered yet.
void CommandRouter::allow(std::string window, std::vector<std::string> commands) {
  auto& set = allowed_[std::move(window)];
  set.insert(commands.begin(), commands.end());
}

void CommandRouter::allow_origin(std::string origin) { origins_.insert(std::move(origin)); }

// Sets `command` only on success, to an entry owned by commands_. The window is checked before
// existence, so an unlisted name gets "not allowed" whether registered or not.
Result<void> CommandRouter::check(const Invocation& inv, const Command*& command) const {
  if (!origins_.contains(inv.origin)) {
    return fail(fmt::format("command {} refused: page origin not allowed", inv.command));
  }
  auto window = allowed_.find(inv.window);
  if (window == allowed_.end() || !window->second.contains(inv.command)) {
    return fail(fmt::format("command {} not allowed in window {}", inv.command, inv.window));
  }
  auto found = commands_.find(inv.command);
  if (found == commands_.end()) return fail(fmt::format("command {} not found", inv.command));
  if (!inv.args.is_object()) {
    return fail(fmt::format("invalid args for command {}: expected an object", inv.command));
  }
  const auto& args = inv.args.get_object();
  // Null counts as missing and undeclared keys pass unnoticed, so an optional argument must stay
  // out of the specs and be examined by its handler.
  for (const auto& spec : found->second.args) {
    const auto* value = args.if_contains(spec.name);
    if (!value || value->is_null()) {
      return fail(fmt::format("invalid args `{}` for command `{}`: missing required key {}", spec.name,
                              inv.command, spec.name));
    }
    if (!has_type(*value, spec.type)) {
      return fail(fmt::format("invalid args `{}` for command `{}`: expected {}", spec.name, inv.command,
                              type_name(spec.type)));
    }
  }
  command = &found->second;
  return {};
}

void CommandRouter::dispatch(Invocation inv, Reply reply) {
  const Command* command = nullptr;
  if (auto checked = check(inv, command); !checked) {
    log::warn(kTarget, "command refused",
              {log::field("command", inv.command), log::field("window", inv.window),
               log::field("error", checked.error())});
    reply(fail(checked.error()));
    return;
  }
  log::debug(kTarget, "command", {log::field("command", inv.command), log::field("window", inv.window)});
  // get_object relies on check having established that args is an object.
  auto args = std::move(inv.args.get_object());
  if (command->sync) {
    try {
      reply(command->sync(args));
    } catch (const std::exception& e) {
      reply(fail(fmt::format("{}: {}", inv.command, e.what())));
    }
    return;
  }
  // The handler and name are copied into the task, which outlives this call.
  tasks_.spawn(inv.command, run_async(command->async, std::move(args), std::move(reply), inv.command));
}

}  // namespace zelbra
