// The push channel: one long-lived WebSocket to the back end's coordinator, kept
// alive with pings, declared dead after a silent minute, and re-opened forever with
// backoff unless the back end says the device is no longer paired.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "auth/auth_service.hpp"
#include "auth/device_id.hpp"
#include "auth/identity_store.hpp"
#include "coordinator/reconnect_policy.hpp"
#include "coordinator/server_msg.hpp"
#include "events/event_bus.hpp"
#include "net/proxy.hpp"
#include "net/tls.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task_group.hpp"

namespace zelbra::coordinator {

// The largest push message read. Every valid message is a few kilobytes; a larger
// frame fails the connection with 1009 instead of being buffered and parsed.
inline constexpr std::size_t kMaxPushMessageBytes = 1024 * 1024;

// Looks a host name up and calls `done` once, on the executor. The attempt waits for
// it only until its connect deadline.
using LookupDone = std::function<void(boost::system::error_code, boost::asio::ip::tcp::resolver::results_type)>;
using NameLookup = std::function<void(boost::asio::any_io_executor executor, const std::string& host,
                                      const std::string& port, LookupDone done)>;
// Asio's resolver (the system's lookup, on Asio's resolver thread).
void system_lookup(boost::asio::any_io_executor executor, const std::string& host, const std::string& port,
                   LookupDone done);

struct PushChannelSettings {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds ping_interval{20000};
  std::chrono::milliseconds dead_after{60000};  // silence this long at a ping tick: dead
  ReconnectSettings reconnect;
  std::function<double()> jitter = draw_jitter;
  std::shared_ptr<net::ClientTls> tls;  // unset: the process's shared context
  NameLookup lookup = system_lookup;
  // Forward proxies (none by default): wss:// and ws:// alike go through a CONNECT
  // tunnel, so the URL's token only ever travels inside it.
  net::ProxySettings proxy;
  // Told every wait before a retry; lets tests follow the schedule without clocks.
  std::function<void(std::chrono::milliseconds)> on_retry_wait;
};

struct PushChannelDeps {
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<auth::IdentityStore> store;
  std::shared_ptr<auth::DeviceIdState> device_id;
  BlockingPool* blocking = nullptr;
  std::shared_ptr<EventBus> events;
};

// The URL as logged: the token's value cut to 8 characters and "…", the rest unchanged.
std::string redact_token_in_url(std::string_view url);

class CoordinatorClient : public std::enable_shared_from_this<CoordinatorClient> {
 public:
  CoordinatorClient(boost::asio::any_io_executor executor, std::string ws_base_url, auth::Uuid device_id,
                    PushChannelDeps deps, PushChannelSettings settings);
  ~CoordinatorClient();
  CoordinatorClient(const CoordinatorClient&) = delete;
  CoordinatorClient& operator=(const CoordinatorClient&) = delete;

  const std::string& ws_base_url() const { return ws_base_url_; }
  const auth::Uuid& device_id() const { return device_id_; }
  SessionCache& sessions() { return sessions_; }

  // Starts the connection loop unless it is running; a loop that ended (after a 4403)
  // is started afresh.
  void ensure_running();
  // Aborts the loop; no close frame is sent.
  void abort();
  bool loop_running() const;

 private:
  friend struct ConnectionLoop;
  boost::asio::any_io_executor executor_;
  std::string ws_base_url_;
  auth::Uuid device_id_;
  PushChannelDeps deps_;
  PushChannelSettings settings_;
  SessionCache sessions_;
  std::mutex loop_mutex_;
  bool loop_started_ = false;
  TaskGroup loop_;
};

// The managed slot: empty until the first start, emptied by sign-out.
class CoordinatorSlot {
 public:
  CoordinatorSlot(boost::asio::any_io_executor executor, config::EnvLookup env, PushChannelDeps deps,
                  PushChannelSettings settings = {});

  // Creates the client on first use (with this device id), then makes its loop run. A
  // client with another device id is aborted and replaced.
  boost::asio::awaitable<void> start(auth::Uuid device_id);
  // Takes the client out and aborts its loop.
  boost::asio::awaitable<void> stop();
  boost::asio::awaitable<std::shared_ptr<CoordinatorClient>> client();

 private:
  boost::asio::any_io_executor executor_;
  config::EnvLookup env_;
  PushChannelDeps deps_;
  PushChannelSettings settings_;
  AsyncMutex lock_;
  std::shared_ptr<CoordinatorClient> client_;
};

}  // namespace zelbra::coordinator
