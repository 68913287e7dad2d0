/*
 * Splits a URL into the pieces a connection needs and encodes text for use in URLs and forms.
 * parse_endpoint checks syntax, scheme, host and port in that order, then derives the header,
 * authority, origin and request target from the checked parts. Its errors pass through
 * problem_text, which picks the wording for the URL family. The encoders are independent of it and
 * share one set of unreserved characters.
 */
#include "net/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/scheme.hpp>
#include <fmt/format.h>

#include <array>

#include "util/text.hpp"

namespace zelbra::net {
namespace {

namespace urls = boost::urls;

// Each value is an index into both wording tables, so adding or moving one means changing both
// tables and the size of Wording in step.
enum class Problem { Unparsable, Scheme, NoHost, EncodedHost, HostType, Port };

// The texts each family has always used, in the order of `Problem`; "{}" takes the
// parser's message or the scheme.
using Wording = std::array<std::string_view, 6>;
constexpr Wording kHttpWording{
    "invalid URL",
    "unsupported URL scheme \"{}\" (expected http or https)",
    "URL has no host",
    "URL host must not be percent-encoded",
    "unsupported URL host",
    "invalid port in URL",
};
constexpr Wording kWebSocketWording{
    "invalid push channel URL: {}",
    "unsupported push channel scheme \"{}\"",
    "push channel URL has no host",
    "push channel URL host must not be percent-encoded",
    "unsupported push channel URL host",
    "invalid port in push channel URL",
};

std::string problem_text(UrlFamily family, Problem problem, std::string_view detail) {
  const Wording& wording = family == UrlFamily::Http ? kHttpWording : kWebSocketWording;
  // fmt::runtime is needed because the format string is chosen while running. A text without "{}"
  // ignores the detail: the HTTP family's "invalid URL" drops the parser's message.
  return fmt::format(fmt::runtime(wording[static_cast<std::size_t>(problem)]), detail);
}

struct SchemeFacts {
  bool tls = false;
  std::uint16_t default_port = 0;
  std::string_view name;
};

// A scheme of the other family gives nullopt just as an unknown one does: wss is refused for Http,
// and https for WebSocket.
std::optional<SchemeFacts> scheme_facts(urls::scheme id, UrlFamily family) {
  if (family == UrlFamily::Http) {
    if (id == urls::scheme::http) return SchemeFacts{false, 80, "http"};
    if (id == urls::scheme::https) return SchemeFacts{true, 443, "https"};
    return std::nullopt;
  }
  if (id == urls::scheme::ws) return SchemeFacts{false, 80, "ws"};
  if (id == urls::scheme::wss) return SchemeFacts{true, 443, "wss"};
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Endpoint::server_name() const {
  if (address) return std::nullopt;
  return host;
}

Result<Endpoint> parse_endpoint(std::string_view url, UrlFamily family) {
  auto malformed = [family](Problem problem, std::string_view detail = {}) {
    return fail(ErrorKind::Malformed, problem_text(family, problem, detail));
  };
  auto parsed = urls::parse_uri(url);
  if (!parsed) return malformed(Problem::Unparsable, parsed.error().message());
  const urls::url_view& u = *parsed;

  const auto scheme = scheme_facts(u.scheme_id(), family);
  if (!scheme) {
    // Only the HTTP texts have always cut a long scheme.
    std::string name(u.scheme());
    if (family == UrlFamily::Http) name = text::cut(name, 32);
    return malformed(Problem::Scheme, name);
  }
  if (!u.has_authority() || u.encoded_host().empty()) return malformed(Problem::NoHost);
  // Boost.URL 1.81 reads "http://127.0.0.1.example.com/" as the host 127.0.0.1 followed by
  // the path ".example.com/": a path after a host must start with "/".
  if (!u.encoded_path().empty() && !u.encoded_path().starts_with('/'))
    return malformed(Problem::Unparsable, "unexpected text after the host");

  Endpoint endpoint;
  endpoint.tls = scheme->tls;
  // Filled for IPv6 alone: to_string gives no brackets, yet a ":port" after the address would be
  // ambiguous without them.
  std::string bracketed;
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      endpoint.address = boost::asio::ip::address_v4(u.host_ipv4_address().to_bytes());
      endpoint.host = endpoint.address->to_string();
      break;
    case urls::host_type::ipv6:
      endpoint.address = boost::asio::ip::address_v6(u.host_ipv6_address().to_bytes());
      // Writing the host back from the parsed address settles its spelling: "[0:0:0:0:0:0:0:1]"
      // becomes "::1".
      endpoint.host = endpoint.address->to_string();
      bracketed = "[" + endpoint.host + "]";
      break;
    case urls::host_type::name: {
      const std::string_view name = u.encoded_host_name();
      // A decoded name could smuggle bytes into the Host header or the TLS name.
      if (name.find('%') != std::string_view::npos) return malformed(Problem::EncodedHost);
      endpoint.host = std::string(name);
      break;
    }
    default:
      return malformed(Problem::HostType);
  }

  endpoint.port = scheme->default_port;
  if (u.has_port() && !u.port().empty()) {
    unsigned long value = 0;
    for (char c : u.port()) {
      value = value * 10 + static_cast<unsigned long>(c - '0');
      // Stopping at the first value above 65535 keeps a long run of digits from overflowing:
      // "99999999" ends at 99999 and is refused below. Leading zeros do no harm, so "00080" is 80.
      if (value > 65535) break;
    }
    if (value == 0 || value > 65535) return malformed(Problem::Port);
    endpoint.port = static_cast<std::uint16_t>(value);
  }

  const std::string& host_part = bracketed.empty() ? endpoint.host : bracketed;
  endpoint.host_header =
      endpoint.port == scheme->default_port ? host_part : fmt::format("{}:{}", host_part, endpoint.port);
  endpoint.authority = fmt::format("{}:{}", host_part, endpoint.port);
  endpoint.origin = fmt::format("{}://{}", scheme->name, endpoint.authority);

  std::string_view path = u.encoded_path();
  if (path.empty()) path = "/";
  endpoint.resource = std::string(path);
  // Tests for the presence of a query, not its length, so a bare trailing "?" is kept. The
  // fragment is not copied, since it is not part of a request.
  if (u.has_query()) {
    endpoint.resource += '?';
    endpoint.resource += std::string_view(u.encoded_query());
  }
  return endpoint;
}

std::string percent_encode(std::string_view text) { return urls::encode(text, urls::unreserved_chars); }

std::string encode_path_segment(std::string_view text) {
  // Dots are unreserved, so percent_encode would leave these two as they are. Only a whole segment
  // is special: "a.b" and "..." pass through unchanged.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  return percent_encode(text);
}

std::string form_encode(const FormFields& fields) {
  urls::encoding_opts opts;
  // A literal plus is not unreserved and becomes "%2B", so it stays distinct from a space. The
  // pairs q="a b+c" and q="" give "q=a+b%2Bc&q="; an empty list gives an empty string.
  opts.space_as_plus = true;
  std::string out;
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += '&';
    first = false;
    out += urls::encode(name, urls::unreserved_chars, opts);
    out += '=';
    out += urls::encode(value, urls::unreserved_chars, opts);
  }
  return out;
}

}  // namespace zelbra::net
