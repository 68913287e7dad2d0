// HTTP/1.1 client for the identity server, the back end and the update server.
// One connection per request, TLS with peer and host-name verification from a shared
// context, one deadline for the whole request and a cap on the answer's size. Nothing here logs: requests
// carry tokens, so callers decide what is safe to write down.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/proxy.hpp"
#include "net/url.hpp"
#include "util/result.hpp"

namespace zelbra::net {

class ClientTls;

namespace detail {
struct HttpClientState;
}

// Name and value pairs in order; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

// How long a request may take.
struct HttpLimits {
  // The whole request: resolve, connect, TLS, write, read.
  std::chrono::milliseconds timeout{30000};
  // TCP connect only.
  std::optional<std::chrono::milliseconds> connect_timeout;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http or https; its userinfo and fragment are never sent
  Headers headers;  // values must not hold CR or LF
  std::string body;
  // Keeps the answer's bytes as they came (downloads); otherwise the body is text.
  bool binary_body = false;
  // Told how much of the body has arrived and, when the server declared it, the whole
  // length. Runs on the client's executor while the body is read.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> on_progress;
  // This request's own limits instead of the client's.
  std::optional<HttpLimits> limits;
};

struct HttpResponse {
  unsigned status = 0;
  Headers headers;
  std::string body;  // read as text (invalid UTF-8 replaced with U+FFFD) unless asked for bytes
  bool is_success() const;  // 200..299
};

// "409 Conflict", "403 Forbidden"; a code without a standard reason phrase: just the number.
std::string status_text(unsigned status);

struct HttpClientOptions {
  // The whole request: resolve, connect, TLS, write, read.
  std::chrono::milliseconds timeout{30000};
  // TCP connect only.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Larger answers fail: a hostile server cannot exhaust memory.
  std::size_t max_body_bytes = 8 * 1024 * 1024;
  // The TLS context. Unset: the process's shared one, or, with extra_ca_file, one of
  // this client's own that also trusts those PEM certificates.
  std::shared_ptr<ClientTls> tls;
  std::optional<std::filesystem::path> extra_ca_file;
  // Forward proxies (none by default). https:// goes through a CONNECT tunnel with TLS
  // to the target inside it; http:// is sent to the proxy in absolute form
  // ("GET http://host:port/path"), as curl and browsers do.
  ProxySettings proxy;
};

// Non-2xx answers are not failures: they come back with their status and body.
// Failures are texts that never hold the URL's userinfo, query or fragment, nor a
// proxy's login; where they name the server or the proxy it is as scheme://host:port
// ("proxy http://10.0.0.1:3128 refused the tunnel: 407 Proxy Authentication Required").
// Time-outs read "request timed out after 30 s" or "connect timed out after 200 ms"
// (whole seconds in s, anything else in ms) and carry ErrorKind::TimedOut; through a
// proxy the connect time-out covers the connection to the proxy and the deadline
// everything, the tunnel's answer included.
// Redirects are not followed: a 3xx answer is returned like any other.
// Awaiting a request honours cancellation of the awaiting coroutine: the request is
// abandoned and the result is the failure "request cancelled" (ErrorKind::Cancelled).
class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Fails with a clear text on unusable options or a TLS context that cannot be built.
  static Result<std::shared_ptr<HttpClient>> create(boost::asio::any_io_executor ex,
                                                    HttpClientOptions options = {});

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The returned operations keep what they need alive, so they may outlive the client.
  boost::asio::awaitable<Result<HttpResponse>> send(HttpRequest request);
  boost::asio::awaitable<Result<HttpResponse>> get(std::string url, Headers headers = {});
  // Content-Type application/x-www-form-urlencoded unless the headers name one.
  boost::asio::awaitable<Result<HttpResponse>> post_form(std::string url, Headers form,
                                                         Headers headers = {});
  // Content-Type application/json unless the headers name one. The body is written
  // out at the call, so a temporary is fine even if the operation is awaited later.
  boost::asio::awaitable<Result<HttpResponse>> post_json(std::string url,
                                                         const boost::json::value& body,
                                                         Headers headers = {});

 private:
  explicit HttpClient(std::shared_ptr<detail::HttpClientState> state);
  std::shared_ptr<detail::HttpClientState> state_;
};

}  // namespace zelbra::net
