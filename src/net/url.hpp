// Everything this program does with URLs: taking an address apart into what a
// connection needs (host, port, request target, Host header, TLS server name) and the
// percent-encodings of query values, path segments and forms. The HTTP client and the
// push channel both connect through `parse_endpoint`.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace zelbra::net {

// Which schemes a caller connects with. Each family words its errors as its callers
// always have: the only WebSocket this program opens is the push channel.
enum class UrlFamily {
  Http,       // http and https
  WebSocket,  // ws and wss
};

// Where a connection goes, taken apart once, so no later step needs the whole URL (its
// userinfo, query and fragment never reach an error text).
struct Endpoint {
  bool tls = false;   // https or wss
  std::string host;   // a name, dotted IPv4, or IPv6 without brackets
  std::optional<boost::asio::ip::address> address;  // set for IP literals: no DNS look-up, no SNI
  std::uint16_t port = 0;   // the scheme's default when the URL names none
  std::string host_header;  // the host ("[…]" around IPv6), with ":port" unless it is the default
  std::string authority;    // the host ("[…]" around IPv6) and ":port" always: what a proxy tunnels to
  std::string origin;       // scheme://host:port, the only part of the URL errors may show
  std::string resource;     // path (at least "/") and query, as sent

  // The TLS server name (SNI): the host for names, none for IP literals, which are
  // checked against the certificate's IP addresses instead.
  std::optional<std::string> server_name() const;
};

// Fails, with ErrorKind::Malformed, on anything that cannot be parsed, a scheme outside
// the family, a missing or percent-encoded host, an IPvFuture host and a port outside
// 1–65535.
Result<Endpoint> parse_endpoint(std::string_view url, UrlFamily family);

// Every byte outside A–Z a–z 0–9 "-._~" as "%XX" with upper-case hex digits.
std::string percent_encode(std::string_view text);

// One path segment: percent_encode, and "." and ".." written as "%2E" each, since as a
// segment they would still mean "this" and "parent". Nothing given can reach another path.
std::string encode_path_segment(std::string_view text);

// Name and value pairs in order; a name may repeat.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: names and values percent-encoded like
// percent_encode, except that a space becomes "+", joined with "=" and "&".
std::string form_encode(const FormFields& fields);

}  // namespace zelbra::net
