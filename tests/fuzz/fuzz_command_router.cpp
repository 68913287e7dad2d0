// The page bridge's command messages: the text a page posts, read as the window shell
// reads it ({command, args} through the strict reader), then dispatched by the router
// with the real window allow-lists. A handler may run only for an allowed origin and
// window and with every declared argument present and of its type; every message gets
// exactly one answer.
// Bytes: window choice, origin choice, then the message text.
#include <boost/asio/io_context.hpp>
#include <boost/json/object.hpp>
#include <stdexcept>

#include "app/shell_commands.hpp"
#include "bridge/command_router.hpp"
#include "fuzz/fuzz_support.hpp"
#include "util/strict_json.hpp"

namespace {

using namespace zelbra;

constexpr std::string_view kOrigin = "zelbra-app://app";

// What a handler saw, for the checks after the dispatch.
struct Ran {
  std::string command;
  boost::json::object args;
};

struct Harness {
  boost::asio::io_context context;
  CommandRouter router{context.get_executor()};
  std::vector<Ran> ran;
  std::map<std::string, std::vector<ArgSpec>> specs;

  Harness() {
    register_window_permissions(router);
    router.allow_origin(std::string(kOrigin));
    // Every command the windows may call, with argument lists of each type, half of
    // them answered on the runtime. One more command is known but allowed nowhere.
    const std::vector<std::pair<std::string, std::vector<ArgSpec>>> commands = {
        {"get_current_user", {}},
        {"start_pkce_login", {}},
        {"logout", {}},
        {"api_get", {{"path", ArgType::String}}},
        {"open_in_browser", {{"url", ArgType::String}}},
        {"get_app_info", {}},
        {"open_log_folder", {}},
        {"get_device_info", {}},
        {"set_device_name", {{"name", ArgType::String}}},
        {"check_for_update_now", {{"manual", ArgType::Bool}}},
        {"install_update", {{"options", ArgType::Object}}},
        {"get_pending_update", {{"ids", ArgType::Array}}},
        {"get_pending_consent", {}},
        {"grant_control", {{"requestId", ArgType::String}, {"timeoutSec", ArgType::Number}}},
        {"deny_control", {{"requestId", ArgType::String}}},
        {"overlay_revoke", {}},
        {"join_session", {{"sessionId", ArgType::String}}},
    };
    bool async = false;
    for (const auto& [name, args] : commands) {
      specs[name] = args;
      if (async) {
        router.add_async(name, args, [this, name](boost::json::object given) -> boost::asio::awaitable<CommandResult> {
          ran.push_back({name, given});
          if (given.contains("boom")) throw std::runtime_error("boom");
          co_return boost::json::value(nullptr);
        });
      } else {
        router.add_sync(name, args, [this, name](const boost::json::object& given) -> CommandResult {
          ran.push_back({name, given});
          if (given.contains("boom")) throw std::runtime_error("boom");
          return boost::json::value(nullptr);
        });
      }
      async = !async;
    }
  }

  bool window_allows(std::string_view window, std::string_view command) const {
    static const std::map<std::string, std::set<std::string>, std::less<>> allowed = {
        {"main",
         {"get_current_user", "start_pkce_login", "logout", "api_get", "open_in_browser", "get_app_info",
          "open_log_folder", "get_device_info", "set_device_name", "check_for_update_now", "install_update",
          "get_pending_update"}},
        {"consent", {"get_pending_consent", "grant_control", "deny_control"}},
        {"overlay", {"overlay_revoke"}},
    };
    auto found = allowed.find(window);
    return found != allowed.end() && found->second.contains(std::string(command));
  }
};

bool has_type(const boost::json::value& value, ArgType type) {
  switch (type) {
    case ArgType::String:
      return value.is_string();
    case ArgType::Bool:
      return value.is_bool();
    case ArgType::Number:
      return value.is_number();
    case ArgType::Object:
      return value.is_object();
    case ArgType::Array:
      return value.is_array();
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  fuzz::Input in(data, size);
  static constexpr std::string_view kWindows[] = {"main", "consent", "overlay", "settings", ""};
  const std::string window(kWindows[in.byte() % std::size(kWindows)]);
  const std::uint8_t origin_choice = in.byte();
  const std::string origin = origin_choice < 200 ? std::string(kOrigin) : std::string(in.text(40));
  const std::string_view text = in.rest();

  // As the window shell reads a posted message.
  auto message = json::parse_strict(text);
  const boost::json::object* object = message ? message->if_object() : nullptr;
  const boost::json::value* command = object ? object->if_contains("command") : nullptr;
  if (!command || !command->is_string()) return 0;
  Invocation invocation;
  invocation.window = window;
  invocation.origin = origin;
  invocation.command = command->get_string();
  const auto* args = object->if_contains("args");
  invocation.args = args ? *args : boost::json::value(boost::json::object());
  const Invocation sent = invocation;

  h.ran.clear();
  std::size_t replies = 0;
  bool answered_ok = false;
  h.router.dispatch(std::move(invocation), [&](CommandResult result) {
    ++replies;
    answered_ok = result.ok();
  });
  h.context.restart();
  h.context.run();

  FUZZ_CHECK(replies == 1, text);
  FUZZ_CHECK(h.ran.size() <= 1, text);
  if (h.ran.empty()) {
    FUZZ_CHECK(!answered_ok, text);
    return 0;
  }
  const Ran& ran = h.ran.front();
  FUZZ_CHECK(ran.command == sent.command, text);
  FUZZ_CHECK(sent.origin == kOrigin, sent.origin);
  FUZZ_CHECK(h.window_allows(sent.window, sent.command), sent.window + " " + sent.command);
  FUZZ_CHECK(sent.args.is_object() && ran.args == sent.args.as_object(), text);
  for (const auto& spec : h.specs.at(ran.command)) {
    const auto* value = ran.args.if_contains(spec.name);
    FUZZ_CHECK(value && !value->is_null() && has_type(*value, spec.type), spec.name);
  }
  FUZZ_CHECK(answered_ok == !ran.args.contains("boom"), text);
  return 0;
}
