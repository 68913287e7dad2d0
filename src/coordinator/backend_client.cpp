/*
 * Prepares and sends authorised calls to the back end over one shared HTTP client. A caller gets a
 * BackendCall from prepare(), may add the device header or a JSON body, and passes it to send().
 * The call keeps its token, so the caller can still use it afterwards to quote an error answer.
 * The free functions at the end check paths and derive the push channel's address.
 */
#include "coordinator/backend_client.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "config/build_info.hpp"
#include "util/text.hpp"

namespace zelbra::coordinator {

std::string backend_base_url(const config::EnvLookup& env) {
  return config::read_or(env, config::kBackendUrlVar, build::kDefaultBackendUrl);
}

void BackendCall::for_device(std::string_view device_id) {
  headers.emplace_back(std::string(kDeviceHeader), std::string(device_id));
}

void BackendCall::set_json_body(const boost::json::value& value) {
  // Headers are appended, not replaced, so a second call would leave two Content-Type entries; set
  // the body once per call.
  headers.emplace_back("Content-Type", "application/json");
  body = boost::json::serialize(value);
}

std::string BackendCall::quote(std::string answer_body) const {
  return text::quote_body(std::move(answer_body), {token});
}

Result<std::shared_ptr<BackendClient>> BackendClient::create(boost::asio::any_io_executor executor,
                                                             config::EnvLookup env,
                                                             std::shared_ptr<auth::AuthService> auth,
                                                             std::shared_ptr<net::ClientTls> tls,
                                                             net::ProxySettings proxy) {
  // Every call sets its own limits; the client's defaults never apply.
  auto http = net::HttpClient::create(std::move(executor),
                                      net::HttpClientOptions{.tls = std::move(tls), .proxy = std::move(proxy)});
  if (!http) return http.failure();
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new here.
  return std::shared_ptr<BackendClient>(new BackendClient(std::move(env), std::move(auth), std::move(*http)));
}

BackendClient::BackendClient(config::EnvLookup env, std::shared_ptr<auth::AuthService> auth,
                             std::shared_ptr<net::HttpClient> http)
    : env_(std::move(env)), auth_(std::move(auth)), http_(std::move(http)) {}

boost::asio::awaitable<Result<BackendCall>> BackendClient::prepare(std::string method, std::string_view path) {
  auto token = co_await auth_->get_access_token();
  if (!token) co_return token.failure();
  // Members are initialised in the order written: the header is formatted from the token before
  // the last line moves the token away.
  BackendCall call{
      .method = std::move(method),
      .url = backend_base_url(env_) + std::string(path),
      .headers = {{"Authorization", fmt::format("Bearer {}", *token)}},
      .body = {},
      .token = std::move(token).value(),
  };
  co_return call;
}

boost::asio::awaitable<Result<net::HttpResponse>> BackendClient::send(const BackendCall& call,
                                                                      const net::HttpLimits& limits) {
  // The limits travel with the request. This is no coroutine: the request is built at once and the
  // HTTP client's awaitable is handed on.
  net::HttpRequest request{
      .method = call.method, .url = call.url, .headers = call.headers, .body = call.body, .limits = limits};
  return http_->send(std::move(request));
}

bool is_safe_api_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return false;
  // Unsigned, so bytes from 0x80 up are not mistaken for control characters.
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f || c == '\\' || c == '@') return false;
  }
  // A path carrying a whole address ("/https://…") is refused too: it is never a
  // legitimate back-end path and only invites redirect games.
  return path.find("://") == std::string_view::npos;
}

std::string push_channel_url(std::string_view backend_base_url) {
  std::string url(backend_base_url);
  // The scheme alone, in any case: "https://" further on is part of the host or path,
  // and rewriting it would send the channel to another host.
  auto has_scheme = [&](std::string_view scheme) {
    // The length is tested first because std::equal reads scheme.size() characters from the
    // address. `want` must be lower case, as only the address's side is lowered.
    return url.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(),
                      [](char want, char got) { return want == std::tolower(static_cast<unsigned char>(got)); });
  };
  if (has_scheme("https://")) {
    url.replace(0, 8, "wss://");
  } else if (has_scheme("http://")) {
    url.replace(0, 7, "ws://");
  }
  url += "/ws/desktop";
  return url;
}

}  // namespace zelbra::coordinator
