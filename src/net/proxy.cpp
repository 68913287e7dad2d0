/*
 * Turns the proxy environment variables into settings and decides for a target whether a
 * connection goes direct or through a forward proxy. read_proxy_settings hands proxy addresses to
 * parse_proxy_url and the exclusion list to NoProxy::parse. An unusable proxy address stays in the
 * settings as a failure, which route returns when a target needs that proxy; an unusable list
 * entry is dropped and leaves a problem text. Parsing stores host names in lower case, and
 * NoProxy::matches relies on that when it compares them with the lowered target.
 * describe_proxy_settings turns the same settings into log lines.
 */
#include "net/proxy.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <cstring>

#include "util/text.hpp"

namespace zelbra::net {
namespace {

namespace urls = boost::urls;
namespace ip = boost::asio::ip;

constexpr std::string_view kSpaces = " \t";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpaces);
  return s.substr(first, last - first + 1);
}

// Changes ASCII letters only, whatever the locale. Other bytes pass through, and is_host_name
// refuses them later.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // The length macro counts the closing NUL, so the string starts one longer than the text: "a:b"
  // reserves 5 bytes for "YTpi". The resize below cuts the NUL off, which would otherwise end up
  // inside the header value.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// 1–65535 written in digits only.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep the sum at 99999 or less, so it cannot overflow. Leading zeros count
  // towards the five: "00080" is port 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Unlike a port, 0 is valid here: a "/0" network covers its whole address family.
std::optional<unsigned> parse_bits(std::string_view text, unsigned max) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// Nothing returned means "not an address", which is an ordinary outcome: NoProxy::parse then tries
// the text as a host name.
std::optional<ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  // A scope ("fe80::1%eth0") has no meaning in a host list.
  if (ec || (address.is_v6() && address.to_v6().scope_id() != 0)) return std::nullopt;
  return address;
}

// Upper-case letters are refused, so callers lower the name first.
bool is_host_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

unsigned full_bits(const ip::address& address) { return address.is_v4() ? 32 : 128; }

// Bytes come in network order, the most significant first; in_network needs that to compare
// prefixes from the front.
std::vector<unsigned char> address_bytes(const ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = address.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

bool in_network(const ip::address& candidate, const ip::address& network, unsigned prefix) {
  // Also guarantees that both byte vectors have the same length, as the loop indexes them
  // together. An IPv4-mapped IPv6 address counts as IPv6.
  if (candidate.is_v4() != network.is_v4()) return false;
  const auto a = address_bytes(candidate);
  const auto b = address_bytes(network);
  unsigned bits = prefix;
  for (std::size_t i = 0; i < a.size() && bits > 0; ++i) {
    const unsigned take = std::min(bits, 8u);
    // The shift is done in int and the cast keeps its low byte: with 4 bits to take, 0xFF0 becomes
    // 0xF0.
    const auto mask = static_cast<unsigned char>(0xFF << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    bits -= take;
  }
  return true;
}

// An IPv6 host needs brackets before a port is appended, or the port would read as one more group
// of the address.
std::string bracketed(const std::string& host, const std::optional<ip::address>& address) {
  return address && address->is_v6() ? "[" + host + "]" : host;
}

}  // namespace

Result<ProxyServer> parse_proxy_url(std::string_view value) {
  value = trim(value);
  if (value.empty()) return fail(ErrorKind::Malformed, "the proxy address is empty");
  std::string url;
  if (const auto sep = value.find("://"); sep != std::string_view::npos) {
    const std::string scheme = lower(value.substr(0, sep));
    if (scheme != "http") {
      // https:// would need TLS to the proxy and socks another protocol; neither is spoken here.
      return fail(ErrorKind::Malformed,
                  fmt::format("unsupported proxy scheme \"{}\" (only http:// proxies are supported)",
                              text::cut(scheme, 16)));
    }
    url = "http" + std::string(value.substr(sep));
  } else {
    // Without a scheme in front, "proxy:3128" would parse as a URI whose scheme is "proxy".
    url = "http://" + std::string(value);
  }
  // These texts quote nothing from the value, since it may hold a login.
  const auto malformed = [](std::string_view why) { return fail(ErrorKind::Malformed, std::string(why)); };
  auto parsed = urls::parse_uri(url);
  if (!parsed) return malformed("the proxy address cannot be read (expected http://host:port)");
  // The view points into url, which must stay alive and unchanged until the function returns.
  const urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return malformed("the proxy address has no host");
  if (u.has_query() || u.has_fragment() || (!u.encoded_path().empty() && u.encoded_path() != "/")) {
    return malformed("the proxy address must not have a path, query or fragment");
  }

  ProxyServer proxy;
  switch (u.host_type()) {
    // Writing the address back from its bytes gives one spelling per address: "[0:0:0:0:0:0:0:1]"
    // becomes "::1".
    case urls::host_type::ipv4:
      proxy.address = ip::address_v4(u.host_ipv4_address().to_bytes());
      proxy.host = proxy.address->to_string();
      break;
    case urls::host_type::ipv6:
      proxy.address = ip::address_v6(u.host_ipv6_address().to_bytes());
      proxy.host = proxy.address->to_string();
      break;
    case urls::host_type::name: {
      // The name is taken still percent-encoded, so an escape fails is_host_name on its "%".
      const std::string name = lower(u.encoded_host_name());
      if (!is_host_name(name)) return malformed("the proxy address has an unusable host");
      proxy.host = name;
      break;
    }
    default:
      return malformed("the proxy address has an unusable host");
  }
  if (u.has_port() && !u.port().empty()) {
    const auto port = parse_port(u.port());
    if (!port) return malformed("the proxy address has an invalid port");
    proxy.port = *port;
  }
  // Built without the userinfo, so it can appear in logs and failure texts.
  proxy.origin = fmt::format("http://{}:{}", bracketed(proxy.host, proxy.address), proxy.port);
  if (u.has_userinfo()) {
    // user() and password() are percent-decoded, so "p%40ss" is sent as "p@ss". A missing password
    // still leaves the colon.
    proxy.authorization = "Basic " + base64(u.user() + ":" + u.password());
  }
  return proxy;
}

// Only commas separate entries; "a.com b.com" is a single entry and fails as a host name. A bad
// entry is skipped on its own and the rest still count. problems may be null.
NoProxy NoProxy::parse(std::string_view value, std::vector<std::string>* problems) {
  NoProxy out;
  auto skip = [problems](std::string_view entry, std::string_view why) {
    if (problems) problems->push_back(fmt::format("NO_PROXY entry \"{}\" ignored: {}", text::cut(entry, 64), why));
  };
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view raw = trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    if (raw.empty()) continue;
    if (raw == "*") {
      // Parsing goes on after "*", so later bad entries are still reported.
      out.everything_ = true;
      continue;
    }
    // host, port_text and bits_text are views into this string, so it has to outlive them; the
    // name is copied when the entry is stored.
    const std::string entry = lower(raw);
    std::string_view host = entry;
    std::string_view port_text;
    std::string_view bits_text;
    // Kept apart from bits_text so that a slash with nothing after it is refused as an invalid
    // size and not taken as a single address.
    bool has_bits = false;
    bool ipv6 = false;
    if (host.front() == '[') {
      const auto close = host.find(']');
      if (close == std::string_view::npos) {
        skip(raw, "unclosed \"[\"");
        continue;
      }
      std::string_view rest = host.substr(close + 1);
      host = host.substr(1, close - 1);
      ipv6 = true;
      if (const auto slash = host.find('/'); slash != std::string_view::npos) {  // "[fe80::/10]"
        bits_text = host.substr(slash + 1);
        host = host.substr(0, slash);
        has_bits = true;
      }
      // For "[fe80::]/10:443" rest is "/10:443": the bits become "10" and rest shrinks to ":443"
      // for the port step below. If a size already stood inside the brackets, a second one falls
      // through and is refused as unexpected text.
      if (!rest.empty() && rest.front() == '/' && !has_bits) {  // "[fe80::]/10"
        const auto colon = rest.find(':');
        bits_text = rest.substr(1, colon == std::string_view::npos ? std::string_view::npos : colon - 1);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon);
        has_bits = true;
      }
      if (!rest.empty()) {
        if (rest.front() != ':') {
          skip(raw, "unexpected text after \"]\"");
          continue;
        }
        port_text = rest.substr(1);
        if (port_text.empty()) {
          skip(raw, "empty port");
          continue;
        }
      }
    } else {
      if (const auto slash = host.find('/'); slash != std::string_view::npos) {
        bits_text = host.substr(slash + 1);
        host = host.substr(0, slash);
        has_bits = true;
      }
      const auto colons = std::count(host.begin(), host.end(), ':');
      if (colons > 1) {
        ipv6 = true;  // a bare IPv6 address, curl's own spelling; it cannot carry a port
      } else if (colons == 1) {
        const auto colon = host.find(':');
        port_text = host.substr(colon + 1);
        host = host.substr(0, colon);
        if (port_text.empty()) {
          skip(raw, "empty port");
          continue;
        }
      }
    }

    Entry item;
    // Empty ports were refused above, so empty text here means none was written, and the entry
    // applies to all ports.
    if (!port_text.empty()) {
      item.port = parse_port(port_text);
      if (!item.port) {
        skip(raw, "invalid port");
        continue;
      }
    }
    if (auto address = parse_address(host)) {
      item.network = *address;
      item.prefix = full_bits(*address);
      if (has_bits) {
        const auto bits = parse_bits(bits_text, full_bits(*address));
        if (!bits) {
          skip(raw, "invalid network size");
          continue;
        }
        item.prefix = *bits;
      }
      out.entries_.push_back(std::move(item));
      continue;
    }
    // Brackets, several colons or a slash make sense only with an address, so "example.com/8" is
    // refused here and not stored as a name.
    if (ipv6 || has_bits) {
      skip(raw, "not an IP address");
      continue;
    }
    // "*.example.com", ".example.com" and "example.com" all end up as "example.com", which covers
    // the domain itself and its subdomains.
    if (host.starts_with("*.")) host.remove_prefix(2);
    while (!host.empty() && host.front() == '.') host.remove_prefix(1);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    // Also catches entries such as "." that the stripping left empty; an empty name must not be
    // stored.
    if (!is_host_name(host)) {
      skip(raw, "not a host name");
      continue;
    }
    item.name = std::string(host);
    out.entries_.push_back(std::move(item));
  }
  return out;
}

bool NoProxy::matches(const Endpoint& target) const {
  if (everything_) return true;
  std::string host = lower(target.host);
  while (!host.empty() && host.back() == '.') host.pop_back();
  for (const auto& entry : entries_) {
    if (entry.port && *entry.port != target.port) continue;
    if (entry.network) {
      // Networks are compared only with a target given as an address; a host name is not resolved
      // for this.
      if (target.address && in_network(*target.address, *entry.network, entry.prefix)) return true;
      continue;
    }
    // Keeps addresses away from the suffix test below, where a name entry "0.0.1" would match
    // 10.0.0.1.
    if (target.address) continue;
    if (host == entry.name) return true;
    // The character before the suffix must be a dot: "api.example.com" matches "example.com"
    // through the dot at index 15 - 11 - 1 = 3, while "badexample.com" does not.
    if (host.size() > entry.name.size() && host.ends_with(entry.name) &&
        host[host.size() - entry.name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::string NoProxy::describe() const {
  if (everything_) return "*";
  std::string out;
  for (const auto& entry : entries_) {
    if (!out.empty()) out += ',';
    if (entry.network) {
      const std::string address = entry.network->to_string();
      const bool v6 = entry.network->is_v6();
      // Brackets appear only when a port follows, and the size goes after them, as in
      // "[fe80::]/10:443", a form parse accepts.
      out += v6 && entry.port ? "[" + address + "]" : address;
      if (entry.prefix != full_bits(*entry.network)) out += fmt::format("/{}", entry.prefix);
    } else {
      out += entry.name;
    }
    if (entry.port) out += fmt::format(":{}", *entry.port);
  }
  return out;
}

// An empty optional means a direct connection, a failure means the configured proxy is unusable.
// The connection then fails and does not silently go direct.
Result<std::optional<ProxyServer>> ProxySettings::route(const Endpoint& target) const {
  const auto& choice = target.tls ? https : http;
  // Exclusions are checked before the proxy's own failure, so an excluded target still connects
  // when the proxy setting is broken.
  if (!choice || no_proxy.matches(target)) return std::optional<ProxyServer>();
  if (!choice->server) {
    return fail(fmt::format("the proxy setting {} cannot be used: {}", choice->variable, choice->server.error()));
  }
  return std::optional<ProxyServer>(choice->server.value());
}

ProxySettings read_proxy_settings(const config::EnvLookup& env) {
  // Lower-case first, as curl does; a set lower-case variable wins even when empty.
  auto pick = [&env](std::string_view lower_name,
                     std::string_view upper_name) -> std::optional<std::pair<std::string, std::string>> {
    for (std::string_view name : {lower_name, upper_name}) {
      if (auto value = config::read(env, name)) {
        // Returning here, and not moving on to the next name, is what lets a blank lower-case
        // variable switch off the upper-case one.
        if (trim(*value).empty()) return std::nullopt;
        return std::pair{std::string(name), std::move(*value)};
      }
    }
    return std::nullopt;
  };
  ProxySettings settings;
  if (auto set = pick("http_proxy", "HTTP_PROXY")) {
    // The Result is stored as it is, with the variable's name beside it, so that route can say
    // later which setting is wrong.
    settings.http = ProxyChoice{set->first, parse_proxy_url(set->second)};
  }
  if (auto set = pick("https_proxy", "HTTPS_PROXY")) {
    settings.https = ProxyChoice{set->first, parse_proxy_url(set->second)};
  }
  if (auto set = pick("no_proxy", "NO_PROXY")) {
    settings.no_proxy = NoProxy::parse(set->second, &settings.problems);
  }
  return settings;
}

std::vector<ProxyLogLine> describe_proxy_settings(const ProxySettings& settings) {
  std::vector<ProxyLogLine> lines;
  const std::pair<const std::optional<ProxyChoice>*, std::string_view> kinds[] = {
      {&settings.https, "https:// and wss://"},
      {&settings.http, "http:// and ws://"},
  };
  for (const auto& [choice, what] : kinds) {
    if (!*choice) {
      lines.push_back({fmt::format("{}: no proxy", what)});
    } else if (!(*choice)->server) {
      // The flag set on this line and on the list problems sets them apart from plain information.
      lines.push_back({fmt::format("{}: {} cannot be used, these connections fail: {}", what, (*choice)->variable,
                                   (*choice)->server.error()),
                       true});
    } else {
      const ProxyServer& proxy = (*choice)->server.value();
      // Says only that a login exists; the authorization value itself must stay out of the line.
      lines.push_back({fmt::format("{}: proxy {} from {}{}", what, proxy.origin, (*choice)->variable,
                                   proxy.authorization.empty() ? "" : ", with a login")});
    }
  }
  if (!settings.no_proxy.empty()) lines.push_back({fmt::format("no proxy for: {}", settings.no_proxy.describe())});
  for (const auto& problem : settings.problems) lines.push_back({problem, true});
  return lines;
}

}  // namespace zelbra::net
