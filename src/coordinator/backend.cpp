/*
 * Builds the pieces of a back-end call: the base address, an HTTP client with time limits, the
 * authorisation headers, a check on paths and the push channel's address. The functions keep no
 * state between calls, so a caller combines them itself for one request.
 */
#include "coordinator/backend.hpp"

#include <fmt/format.h>

#include "config/build_info.hpp"
#include "logging/log.hpp"

namespace zelbra::coordinator {
namespace {
constexpr std::string_view kTarget = "zelbra_desktop_lib::coordinator";

void replace_first(std::string& text, std::string_view from, std::string_view to) {
  if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}
}  // namespace

std::string backend_base_url(const config::EnvLookup& env) {
  return config::read_or(env, config::kBackendUrlVar, build::kDefaultBackendUrl);
}

Result<std::shared_ptr<net::HttpClient>> make_backend_client(boost::asio::any_io_executor executor,
                                                             BackendClientOptions options) {
  // The first try carries the caller's limits. If it fails, the error is logged and a client with
  // default options is tried; a failure of that second try is what the caller gets.
  auto client = net::HttpClient::create(
      executor, net::HttpClientOptions{.timeout = options.timeout, .connect_timeout = options.connect_timeout});
  if (client) return client;
  log::warn(kTarget, "nie udalo sie zbudowac klienta z timeoutem", {log::field("error", client.error())});
  return net::HttpClient::create(executor);
}

net::Headers backend_headers(std::string_view access_token, std::optional<std::string_view> device_id) {
  net::Headers headers{{"Authorization", fmt::format("Bearer {}", access_token)}};
  // Without a device id the header is left out altogether, not sent empty.
  if (device_id) headers.emplace_back(std::string(kDeviceHeader), std::string(*device_id));
  return headers;
}

bool is_safe_api_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() > 1 && (path[1] == '/' || path[1] == '\\')) return false;
  // Read as unsigned, bytes from 0x80 up pass this test; as signed chars they would be negative
  // and count as below 0x20.
  for (unsigned char c : path) {
    if (c <= 0x20 || c == 0x7f || c == '\\' || c == '@') return false;
  }
  // A path carrying a whole address ("/https://…") is refused too: it is never a
  // legitimate back-end path and only invites redirect games.
  return path.find("://") == std::string_view::npos;
}

std::string push_channel_url(std::string_view backend_base_url) {
  std::string url(backend_base_url);
  replace_first(url, "https://", "wss://");
  replace_first(url, "http://", "ws://");
  url += "/ws/desktop";
  return url;
}

}  // namespace zelbra::coordinator
