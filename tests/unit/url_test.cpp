/*
 * Checks how a URL is split into what a connection needs, which URLs are refused and in which
 * words, and how a path segment is escaped. HTTP and WebSocket URLs go through the same
 * parse_endpoint; the family passed in decides which schemes it takes and how its errors read.
 * Each test walks a table of its own and shares nothing with the others.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelbra::net {
namespace {

TEST(Endpoints, WhatAConnectionNeedsFromTheUrl) {
  struct Case {
    std::string url;
    UrlFamily family;
    bool tls;
    // An IPv6 literal loses its brackets here, [::1] giving ::1, while host_header and origin keep
    // them.
    std::string host;
    bool is_address;
    std::uint16_t port;
    // The port appears only when it differs from the scheme's default: https with 443 gives the
    // bare host, with 8443 it gives host:8443.
    std::string host_header;
    // User info and path are dropped, and the port is written out even when the URL left it to the
    // default.
    std::string origin;
    // Path and query stay as written, so %20 is not decoded and a double slash survives. The
    // fragment is cut off, and a missing path becomes "/".
    std::string resource;
  };
  const Case cases[] = {
      {"http://example.com", UrlFamily::Http, false, "example.com", false, 80, "example.com", "http://example.com:80",
       "/"},
      {"https://api.zelbra.app:8443/a/b?x=1&y=%20#frag", UrlFamily::Http, true, "api.zelbra.app", false, 8443,
       "api.zelbra.app:8443", "https://api.zelbra.app:8443", "/a/b?x=1&y=%20"},
      {"https://user:pw@api.zelbra.app:443/p", UrlFamily::Http, true, "api.zelbra.app", false, 443, "api.zelbra.app",
       "https://api.zelbra.app:443", "/p"},
      {"http://h:/x", UrlFamily::Http, false, "h", false, 80, "h", "http://h:80", "/x"},
      {"https://127.0.0.1/x", UrlFamily::Http, true, "127.0.0.1", true, 443, "127.0.0.1", "https://127.0.0.1:443",
       "/x"},
      {"https://[::1]:4433/", UrlFamily::Http, true, "::1", true, 4433, "[::1]:4433", "https://[::1]:4433", "/"},
      {"http://[::1]", UrlFamily::Http, false, "::1", true, 80, "[::1]", "http://[::1]:80", "/"},
      {"wss://api.zelbra.app/ws/desktop?token=a%2Bb&deviceId=0f8f", UrlFamily::WebSocket, true, "api.zelbra.app",
       false, 443, "api.zelbra.app", "wss://api.zelbra.app:443", "/ws/desktop?token=a%2Bb&deviceId=0f8f"},
      {"ws://127.0.0.1:8080/ws/desktop", UrlFamily::WebSocket, false, "127.0.0.1", true, 8080, "127.0.0.1:8080",
       "ws://127.0.0.1:8080", "/ws/desktop"},
      {"wss://[::1]:9443//ws/desktop", UrlFamily::WebSocket, true, "::1", true, 9443, "[::1]:9443",
       "wss://[::1]:9443", "//ws/desktop"},
  };
  for (const auto& c : cases) {
    // The checks below do not print the URL, so this names it in every failure of the round.
    SCOPED_TRACE(c.url);
    auto endpoint = parse_endpoint(c.url, c.family);
    ASSERT_TRUE(endpoint) << endpoint.error();
    EXPECT_EQ(endpoint->tls, c.tls);
    EXPECT_EQ(endpoint->host, c.host);
    // Only the presence of a parsed address is compared, not its value.
    EXPECT_EQ(endpoint->address.has_value(), c.is_address);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->host_header, c.host_header);
    EXPECT_EQ(endpoint->origin, c.origin);
    // A proxy tunnel names the port even where it is the scheme's default.
    EXPECT_EQ(endpoint->origin, c.origin.substr(0, c.origin.find("://") + 3) + endpoint->authority);
    EXPECT_EQ(endpoint->resource, c.resource);
    // IP literals are checked against the certificate's addresses, never sent as SNI.
    EXPECT_EQ(endpoint->server_name(), c.is_address ? std::nullopt : std::optional<std::string>(c.host));
  }
}

TEST(Endpoints, EachFamilyRefusesInItsOwnWords) {
  const std::pair<const char*, const char*> http_cases[] = {
      {"ws://h/", "unsupported URL scheme \"ws\" (expected http or https)"},
      {"http://", "URL has no host"},
      // Not the loopback address with a path ".example.com/".
      {"http://127.0.0.1.example.com/", "invalid URL"},
      {"https://[::1]x/", "invalid URL"},
  };
  for (const auto& [url, expected] : http_cases) {
    auto endpoint = parse_endpoint(url, UrlFamily::Http);
    ASSERT_FALSE(endpoint) << url;
    EXPECT_EQ(endpoint.error(), expected);
    // The wording depends on the family but the kind does not, so code can recognise a bad URL
    // without reading the text.
    EXPECT_EQ(endpoint.kind(), ErrorKind::Malformed);
  }
  const std::pair<const char*, const char*> push_cases[] = {
      {"https://h/ws/desktop", "unsupported push channel scheme \"https\""},
      {"ws://", "push channel URL has no host"},
      {"wss://h:99999/ws/desktop", "invalid port in push channel URL"},
      {"wss://ex%41mple.com/ws/desktop", "push channel URL host must not be percent-encoded"},
      {"wss://[v1.x]/", "unsupported push channel URL host"},
      {"not a url", "invalid push channel URL: "},
      {"wss://10.0.0.1.example.com/ws/desktop", "invalid push channel URL: unexpected text after the host"},
      {"ws://127.0.0.1:80x/ws/desktop", "invalid push channel URL: unexpected text after the host"},
  };
  for (const auto& [url, expected] : push_cases) {
    auto endpoint = parse_endpoint(url, UrlFamily::WebSocket);
    ASSERT_FALSE(endpoint) << url;
    // Only the start is compared, since a message may go on with a detail: the row for "not a url"
    // expects text that ends right after the colon.
    EXPECT_TRUE(endpoint.error().starts_with(expected)) << endpoint.error();
    EXPECT_EQ(endpoint.kind(), ErrorKind::Malformed);
  }
}

TEST(PercentEncoding, PathSegmentsStayOneSegment) {
  const std::pair<const char*, const char*> cases[] = {
      {".", "%2E"},     {"..", "%2E%2E"},   {"...", "..."},     {"a.b", "a.b"},
      {"a/b", "a%2Fb"}, {"%2E", "%252E"},   {"", ""},           {"ż ", "%C5%BC%20"},
  };
  // A segment of one or two dots would be read as a step in the path, so its dots are escaped,
  // while "..." and "a.b" keep theirs. A percent sign is escaped as well: "%2E" becomes "%252E",
  // which decodes once to the original text. Other letters go byte by byte in UTF-8.
  for (const auto& [segment, expected] : cases) EXPECT_EQ(encode_path_segment(segment), expected) << segment;
}

}  // namespace
}  // namespace zelbra::net
