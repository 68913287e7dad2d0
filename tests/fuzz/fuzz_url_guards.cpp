// The guards that keep addresses where they belong, checked as properties: whatever
// a guard accepts never changes the host it is meant for.
// First byte % 7 picks the guard: 0 a page's api_get path against the back end's
// base, 1 the update manifest's origin in the pages' policy, 2 the update transport
// check, 3 open_in_browser, 4 the consent calls' paths built from outside ids,
// 5 the path-segment and form encoders, 6 the push channel's address from the base.
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "app/page_policy.hpp"
#include "app/shell_commands.hpp"
#include "consent/consent_state.hpp"
#include "coordinator/backend_client.hpp"
#include "fuzz/fuzz_support.hpp"
#include "net/url.hpp"
#include "update/updater.hpp"

namespace {

using namespace zelbra;
using net::UrlFamily;

// Host names compare without regard to case, as DNS does.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

void same_host(const net::Endpoint& expected, const net::Endpoint& got, std::string_view what) {
  FUZZ_CHECK(got.tls == expected.tls && lower(got.host) == lower(expected.host) && got.port == expected.port,
             std::string(what) + " -> " + got.origin + " (expected " + expected.origin + ")");
}

// The host a second, independent reading of the URL sees; none when it cannot read it.
std::optional<std::string> other_reading_host(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  return std::string(parsed->encoded_host_address());
}

void api_path(std::string_view path) {
  if (!coordinator::is_safe_api_path(path)) return;
  static constexpr std::string_view kBases[] = {"https://api.zelbra.app", "http://127.0.0.1:8080",
                                                "https://[::1]:8443", "http://backend.test/prefix"};
  for (std::string_view base : kBases) {
    const auto expected = net::parse_endpoint(base, UrlFamily::Http);
    FUZZ_CHECK(expected.ok(), base);
    const std::string url = std::string(base) + std::string(path);
    auto endpoint = net::parse_endpoint(url, UrlFamily::Http);
    if (!endpoint) continue;  // refused by the client: goes nowhere
    same_host(*expected, *endpoint, url);
    FUZZ_CHECK(endpoint->resource.front() == '/', url);
  }
}

void manifest_origin(std::string_view url) {
  const auto origin = fetchable_origin(url);
  const std::string policy = page_content_security_policy(url);
  if (!origin) {
    FUZZ_CHECK(policy == page_content_security_policy(""), policy);
    return;
  }
  // Nothing in the origin can end a directive or add a source.
  for (char c : *origin) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == ':' || c == '/' || c == '[' || c == ']';
    FUZZ_CHECK(plain, *origin);
  }
  // The origin allowed is where a fetch of the URL goes.
  auto target = net::parse_endpoint(url, UrlFamily::Http);
  if (!target) return;  // the HTTP client refuses it: a fetch goes nowhere
  auto allowed = net::parse_endpoint(*origin, UrlFamily::Http);
  FUZZ_CHECK(allowed.ok(), *origin);
  same_host(*allowed, *target, url);
  FUZZ_CHECK(policy.find(" " + *origin + ";") != std::string::npos, policy);
}

void update_transport(std::string_view url) {
  auto checked = update::check_update_transport(url, "the update manifest URL");
  if (!checked) {
    // The error shows the origin at most: the rest of an address may carry a token.
    const auto query = url.find('?');
    if (query != std::string_view::npos && url.size() - query > 8) {
      FUZZ_CHECK(checked.error().find(url.substr(query)) == std::string::npos, checked.error());
    }
    return;
  }
  auto endpoint = net::parse_endpoint(url, UrlFamily::Http);
  FUZZ_CHECK(endpoint.ok(), url);
  if (!endpoint->tls) {
    const bool loopback = endpoint->address ? endpoint->address->is_loopback() : endpoint->host == "localhost";
    FUZZ_CHECK(loopback, url);
    // A second reading sees the same host.
    const auto other = other_reading_host(url);
    FUZZ_CHECK(other.has_value(), url);
    FUZZ_CHECK(*other == endpoint->host || *other == "[" + endpoint->host + "]" ||
                   endpoint->address.has_value(),
               url);
  }
}

void browser_url(std::string_view url) {
  if (!check_browser_url(url)) return;
  // "https://" alone passes too (the shell tests want it): the browser opens nothing.
  FUZZ_CHECK(url.starts_with("https://"), url);
  if (auto parsed = boost::urls::parse_uri(url)) FUZZ_CHECK(parsed->scheme() == "https", url);
}

// Whether `path` is `prefix`, one segment, `middle`, one segment, `suffix`, each
// segment decoding to the id it came from.
void check_two_segments(const std::string& path, std::string_view prefix, std::string_view middle,
                        std::string_view suffix, std::string_view first, std::string_view second) {
  FUZZ_CHECK(path.starts_with(prefix) && path.ends_with(suffix), path);
  const std::string_view inner(path.data() + prefix.size(), path.size() - prefix.size() - suffix.size());
  const auto cut = inner.find(middle);
  FUZZ_CHECK(cut != std::string_view::npos, path);
  const std::string_view a = inner.substr(0, cut);
  const std::string_view b = inner.substr(cut + middle.size());
  for (auto [segment, id] : {std::pair{a, first}, std::pair{b, second}}) {
    FUZZ_CHECK(segment.find('/') == std::string_view::npos && segment != "." && segment != "..", path);
    auto decoded = boost::urls::make_pct_string_view(segment);
    FUZZ_CHECK(decoded.has_value() && decoded->decode() == id, path);
  }
  // Sent to the back end, the call stays on its host and keeps its shape.
  const auto base = net::parse_endpoint("https://api.zelbra.app", UrlFamily::Http);
  auto endpoint = net::parse_endpoint("https://api.zelbra.app" + path, UrlFamily::Http);
  FUZZ_CHECK(endpoint.ok(), path);
  same_host(*base, *endpoint, path);
  FUZZ_CHECK(endpoint->resource == path, path);
}

void consent_paths(fuzz::Input& in) {
  const std::string session(in.text(64));
  const std::string other(in.rest());
  check_two_segments(consent::grant_path(session, other), "/api/live-sessions/", "/control-requests/", "/grant",
                     session, other);
  check_two_segments(consent::deny_path(session, other), "/api/live-sessions/", "/control-requests/", "/deny",
                     session, other);
  const std::string revoke = consent::revoke_path(session, other);
  FUZZ_CHECK(revoke.starts_with("/api/live-sessions/" + net::encode_path_segment(session) + "/"), revoke);
  FUZZ_CHECK(revoke.find(net::encode_path_segment(other)) != std::string::npos, revoke);
  FUZZ_CHECK(coordinator::is_safe_api_path(revoke), revoke);
}

void encoders(fuzz::Input& in) {
  const std::string_view name = in.text(64);
  const std::string_view value = in.rest();
  const std::string segment = net::encode_path_segment(value);
  FUZZ_CHECK(segment.find_first_of("/?#\\@: ") == std::string::npos && segment != "." && segment != "..", segment);
  auto decoded = boost::urls::make_pct_string_view(segment);
  FUZZ_CHECK(decoded && decoded->decode() == value, segment);
  const std::string encoded = net::percent_encode(value);
  auto back = boost::urls::make_pct_string_view(encoded);
  FUZZ_CHECK(back && back->decode() == value, encoded);
  // A form carries exactly its pairs: nothing from a value starts another.
  const std::string form = net::form_encode({{std::string(name), std::string(value)}, {"next", "1"}});
  FUZZ_CHECK(fuzz::occurrences(form, "&") == 1 && form.ends_with("&next=1"), form);
  FUZZ_CHECK(fuzz::occurrences(form, "=") == 2, form);
}

void push_url(std::string_view base) {
  auto backend = net::parse_endpoint(base, UrlFamily::Http);
  if (!backend) return;
  const std::string url = coordinator::push_channel_url(base);
  auto push = net::parse_endpoint(url, UrlFamily::WebSocket);
  FUZZ_CHECK(push.ok(), url);
  same_host(*backend, *push, url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  switch (in.byte() % 7) {
    case 0:
      api_path(in.rest());
      break;
    case 1:
      manifest_origin(in.rest());
      break;
    case 2:
      update_transport(in.rest());
      break;
    case 3:
      browser_url(in.rest());
      break;
    case 4:
      consent_paths(in);
      break;
    case 5:
      encoders(in);
      break;
    default:
      push_url(in.rest());
      break;
  }
  return 0;
}
