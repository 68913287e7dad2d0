// The one client of the back end's REST API, shared by every call: where the back end
// is, how a call is authorised, how long it may take, and how its error answers are
// quoted. It keeps one HTTP client on the process's TLS context for all of them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "auth/auth_service.hpp"
#include "config/config.hpp"
#include "net/http_client.hpp"
#include "net/tls.hpp"
#include "util/result.hpp"

namespace zelbra::coordinator {

inline constexpr std::string_view kDeviceHeader = "X-Zelbra-Device-Id";

// Every back-end call but the consent manager's (which has its own): 20 s in all,
// 10 s of it to connect.
inline constexpr net::HttpLimits kBackendLimits{.timeout = std::chrono::seconds(20),
                                                .connect_timeout = std::chrono::seconds(10)};

// VITE_BACKEND_URL at the moment of the call, else the production address. Used as it
// stands: paths are appended directly.
std::string backend_base_url(const config::EnvLookup& env);

// One call, ready to send.
struct BackendCall {
  std::string method;
  std::string url;       // the base URL with the path appended as it stands
  net::Headers headers;  // Authorization "Bearer {}"; the device header on device calls
  std::string body;      // JSON text, or empty
  std::string token;     // the bearer token, kept to redact it from quoted answers

  // A call made for this computer: it carries the device header.
  void for_device(std::string_view device_id);
  // Carries this JSON body (Content-Type application/json).
  void set_json_body(const boost::json::value& value);
  // An error answer's body as texts and log lines quote it: the token redacted, then
  // cut to 256 bytes.
  std::string quote(std::string answer_body) const;
};

class BackendClient {
 public:
  // `auth` hands out the bearer tokens; `tls` is the process's client TLS context and
  // `proxy` the process's proxies.
  static Result<std::shared_ptr<BackendClient>> create(boost::asio::any_io_executor executor, config::EnvLookup env,
                                                       std::shared_ptr<auth::AuthService> auth,
                                                       std::shared_ptr<net::ClientTls> tls,
                                                       net::ProxySettings proxy = {});

  // Asks the identity service for an access token and reads the base URL. It fails only
  // when there is no token, with the identity service's text as it stands: each caller
  // words that failure its own way.
  boost::asio::awaitable<Result<BackendCall>> prepare(std::string method, std::string_view path);

  // Non-2xx answers come back with their status and body; failures are the HTTP
  // client's (time-outs with ErrorKind::TimedOut).
  boost::asio::awaitable<Result<net::HttpResponse>> send(const BackendCall& call,
                                                         const net::HttpLimits& limits = kBackendLimits);

 private:
  BackendClient(config::EnvLookup env, std::shared_ptr<auth::AuthService> auth, std::shared_ptr<net::HttpClient> http);

  config::EnvLookup env_;
  std::shared_ptr<auth::AuthService> auth_;
  std::shared_ptr<net::HttpClient> http_;
};

// A path a page may read through api_get: it starts with one "/" and cannot name
// another host (no "//" prefix, no "@", no backslash, no control characters or
// spaces, no scheme), so the bearer token only ever goes to the back end.
bool is_safe_api_path(std::string_view path);

// The scheme "https://" becomes "wss://" and "http://" becomes "ws://" (nothing else
// in the address changes), and "/ws/desktop" is appended.
std::string push_channel_url(std::string_view backend_base_url);

}  // namespace zelbra::coordinator
