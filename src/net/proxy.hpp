// Forward proxies as Linux programs read them from the environment (curl's rules):
// https_proxy / HTTPS_PROXY for https:// and wss://, http_proxy / HTTP_PROXY for http://
// and ws://, each lower-case first; no_proxy / NO_PROXY for the hosts reached directly.
// Read once at start by the application and handed to the HTTP clients and the push
// channel in their options; tests build these values themselves.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "net/url.hpp"
#include "util/result.hpp"

namespace zelbra::net {

// curl's port for a proxy address that names none.
inline constexpr std::uint16_t kDefaultProxyPort = 1080;

// A forward proxy spoken to in plain HTTP.
struct ProxyServer {
  std::string host;  // a name, dotted IPv4, or IPv6 without brackets
  std::optional<boost::asio::ip::address> address;  // set for IP literals
  std::uint16_t port = kDefaultProxyPort;
  std::string origin;  // "http://host:port": the only way logs and errors name the proxy
  // "Basic …" from the address's user and password, or empty. Never logged or shown.
  std::string authorization;
};

// "http://host:port", "host:port" or "host" (port 1080), with an optional "user:pass@"
// (percent-decoded). Other schemes (https://, socks…) are refused, and so is a path
// beyond "/". Error texts never quote the value: it may hold a password.
Result<ProxyServer> parse_proxy_url(std::string_view value);

// A NO_PROXY list: comma-separated; "*" means every host; names match themselves and
// their subdomains (a leading "." or "*." changes nothing); IP addresses match the same
// literal address, IPv6 with or without brackets; "address/bits" matches a network;
// any entry may end in ":port" and then matches that port alone. Names are never looked
// up: a name entry never matches an address and an address entry never matches a name.
class NoProxy {
 public:
  NoProxy() = default;
  // Entries that cannot be read are left out; each is described in `problems`.
  static NoProxy parse(std::string_view value, std::vector<std::string>* problems = nullptr);

  bool matches(const Endpoint& target) const;
  bool empty() const { return !everything_ && entries_.empty(); }
  // The entries as understood, comma-separated (for the start-up log).
  std::string describe() const;

 private:
  struct Entry {
    std::string name;                                  // lower-case; empty for an address
    std::optional<boost::asio::ip::address> network;   // an address or a network's base
    unsigned prefix = 0;                               // the network's bits
    std::optional<std::uint16_t> port;
  };
  bool everything_ = false;
  std::vector<Entry> entries_;
};

// One proxy variable that was set: where it came from and what it became.
struct ProxyChoice {
  std::string variable;         // "https_proxy", "HTTPS_PROXY", …
  Result<ProxyServer> server;   // or why it cannot be used
};

struct ProxySettings {
  std::optional<ProxyChoice> http;   // for http:// and ws://
  std::optional<ProxyChoice> https;  // for https:// and wss://
  NoProxy no_proxy;
  // What was set but could not be read as meant (bad NO_PROXY entries); for the start-up log.
  std::vector<std::string> problems;

  // How to reach this target: directly (none), through a proxy, or a failure naming an
  // unusable proxy setting. A proxy that was set but cannot be used fails the
  // connection rather than going around it: the network's owner asked for it.
  Result<std::optional<ProxyServer>> route(const Endpoint& target) const;
  bool any() const { return http.has_value() || https.has_value(); }
};

// The variables above from this environment. A variable that is set but empty means
// "no proxy" and hides its upper-case twin, as in curl.
ProxySettings read_proxy_settings(const config::EnvLookup& env);

// One line per kind of connection and the NO_PROXY list, for the start-up log:
// addresses as scheme://host:port and whether a login is sent, never the login itself.
// Unusable settings and skipped NO_PROXY entries are warnings.
struct ProxyLogLine {
  std::string text;
  bool warning = false;
};
std::vector<ProxyLogLine> describe_proxy_settings(const ProxySettings& settings);

}  // namespace zelbra::net
