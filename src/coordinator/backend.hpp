// Rules shared by every call to the back end's REST API and push channel: where it
// is, how long a call may take, how it is authorised, and how its answers are quoted.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "net/http_client.hpp"
#include "util/result.hpp"

namespace zelbra::coordinator {

inline constexpr std::string_view kDeviceHeader = "X-Zelbra-Device-Id";

// VITE_BACKEND_URL at the moment of the call, else the production address. Used as it
// stands: paths are appended directly.
std::string backend_base_url(const config::EnvLookup& env);

struct BackendClientOptions {
  std::chrono::milliseconds timeout{20000};
  std::chrono::milliseconds connect_timeout{10000};
};

// A client for one call. Should the time-outs be refused, the call still goes ahead
// with a default client (and a WARN).
Result<std::shared_ptr<net::HttpClient>> make_backend_client(boost::asio::any_io_executor executor,
                                                             BackendClientOptions options = {});

// Authorization "Bearer {}", plus the device header for calls made for this computer.
net::Headers backend_headers(std::string_view access_token, std::optional<std::string_view> device_id = {});

// A path a page may read through api_get: it starts with one "/" and cannot name
// another host (no "//" prefix, no "@", no backslash, no control characters or
// spaces, no scheme), so the bearer token only ever goes to the back end.
bool is_safe_api_path(std::string_view path);

// "https://" becomes "wss://" (first occurrence), then "http://" becomes "ws://",
// and "/ws/desktop" is appended.
std::string push_channel_url(std::string_view backend_base_url);

}  // namespace zelbra::coordinator
