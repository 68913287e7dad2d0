// The native end of the page bridge: commands by name, their argument checks, the
// windows allowed to call each, and the origins allowed to call at all. Handlers
// answer with a JSON value or an error text; the page sees that text as it stands.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/task_group.hpp"
#include "util/result.hpp"

namespace zelbra {

enum class ArgType { String, Bool, Number, Object, Array };

struct ArgSpec {
  std::string name;
  ArgType type;
};

struct Invocation {
  std::string window;   // label of the calling window
  std::string origin;   // origin of the calling page, e.g. "zelbra-app://app"
  std::string command;
  boost::json::value args;  // must be an object
};

using CommandResult = Result<boost::json::value>;
// Called exactly once per dispatch, on the dispatching thread (sync commands and
// refusals) or on the runtime thread (async commands).
using Reply = std::function<void(CommandResult)>;
using SyncHandler = std::function<CommandResult(const boost::json::object& args)>;
using AsyncHandler = std::function<boost::asio::awaitable<CommandResult>(boost::json::object args)>;

class CommandRouter {
 public:
  explicit CommandRouter(boost::asio::any_io_executor runtime);

  // Sync handlers run on the thread that dispatches the call; async ones as tasks on
  // the runtime.
  void add_sync(std::string name, std::vector<ArgSpec> args, SyncHandler handler);
  void add_async(std::string name, std::vector<ArgSpec> args, AsyncHandler handler);

  // A window may call only the commands allowed for its label.
  void allow(std::string window, std::vector<std::string> commands);
  // Pages from any other origin are refused whatever they call.
  void allow_origin(std::string origin);

  void dispatch(Invocation invocation, Reply reply);
  // Cancels async commands still running (at shutdown).
  void cancel_all() { tasks_.cancel_all(); }

 private:
  struct Command {
    std::vector<ArgSpec> args;
    SyncHandler sync;
    AsyncHandler async;
  };
  Result<void> check(const Invocation& invocation, const Command*& command) const;

  std::map<std::string, Command> commands_;
  std::map<std::string, std::set<std::string>> allowed_;
  std::set<std::string> origins_;
  boost::asio::any_io_executor runtime_;
  TaskGroup tasks_;
};

}  // namespace zelbra
