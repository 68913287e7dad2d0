#include "net/room_url.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/scheme.hpp>
#include <fmt/format.h>

#include "config/build_info.hpp"
#include "util/text.hpp"

namespace zelbra::net {
namespace {

namespace urls = boost::urls;

// Folds only ASCII letters, so the result does not depend on the locale. "localhost." is the same
// name written with the DNS root dot.
bool is_localhost(std::string_view name) {
  std::string lower;
  for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "localhost" || lower == "localhost.";
}

}  // namespace

Result<void> check_room_url(std::string_view url, bool plain_anywhere) {
  if (url.empty()) return fail(ErrorKind::Malformed, "the room address is empty");
  auto parsed = urls::parse_uri(url);
  if (!parsed) return fail(ErrorKind::Malformed, "the room address is not a URL");
  const urls::url_view& u = *parsed;
  const auto scheme = u.scheme_id();
  if (scheme != urls::scheme::ws && scheme != urls::scheme::wss) {
    // Only a well-known scheme is named: an unknown one is text we know nothing about.
    if (scheme == urls::scheme::unknown)
      return fail(ErrorKind::Malformed, "the room address must start with wss://");
    return fail(ErrorKind::Malformed, fmt::format("the room address must start with wss:// (not {}://)", u.scheme()));
  }
  if (!u.has_authority() || u.encoded_host().empty())
    return fail(ErrorKind::Malformed, "the room address has no host");
  // Boost.URL 1.81 reads "ws://127.0.0.1.example.com" as the host 127.0.0.1 and the path
  // ".example.com"; the library connecting would ask DNS for the whole name.
  if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/'))
    return fail(ErrorKind::Malformed, "the room address is not a URL");
  if (scheme == urls::scheme::wss || plain_anywhere) return {};

  bool loopback = false;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      loopback = boost::asio::ip::address_v4(u.host_ipv4_address().to_bytes()).is_loopback();
      break;
    case urls::host_type::ipv6:
      loopback = boost::asio::ip::address_v6(u.host_ipv6_address().to_bytes()).is_loopback();
      break;
    case urls::host_type::name:
      // The name is compared as written, without percent-decoding, so "%6Cocalhost" does not count
      // as localhost.
      loopback = is_localhost(u.encoded_host_name());
      break;
    default:
      break;
  }
  if (loopback) return {};
  return fail(ErrorKind::Malformed,
              fmt::format("refusing the unencrypted room address ws://{}: the room token would travel in clear "
                          "text (use wss://)",
                          text::cut(std::string(u.encoded_host_and_port()), 80)));
}

Result<void> check_room_url(std::string_view url) { return check_room_url(url, build::kDevelopmentSettings); }

}  // namespace zelbra::net
