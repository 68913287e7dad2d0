#include "net/proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/value.hpp>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "net/http_client.hpp"
#include "support/test_certs.hpp"
#include "support/test_connect_proxy.hpp"
#include "support/test_http_server.hpp"

namespace zelbra::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelbra::testing::ProxiedRequest;
using zelbra::testing::ProxyReply;
using zelbra::testing::Reply;
using zelbra::testing::Request;
using zelbra::testing::TempDir;
using zelbra::testing::TestConnectProxy;
using zelbra::testing::TestHttpServer;

using Env = std::map<std::string, std::string>;

config::EnvLookup lookup(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

ProxySettings proxies(Env env) { return read_proxy_settings(lookup(std::move(env))); }

Endpoint endpoint(std::string_view url) {
  auto parsed = parse_endpoint(url, url.starts_with("ws") ? UrlFamily::WebSocket : UrlFamily::Http);
  if (!parsed) throw std::runtime_error(parsed.error());
  return std::move(parsed).value();
}

TEST(ProxyUrls, ReadAsCurlReadsThem) {
  struct Case {
    std::string value;
    std::string host;
    std::uint16_t port;
    std::string origin;
    std::string authorization;
  };
  const Case cases[] = {
      {"http://proxy.szkola.pl:3128", "proxy.szkola.pl", 3128, "http://proxy.szkola.pl:3128", ""},
      {"HTTP://Proxy.Szkola.PL:3128/", "proxy.szkola.pl", 3128, "http://proxy.szkola.pl:3128", ""},
      {"proxy.szkola.pl:8080", "proxy.szkola.pl", 8080, "http://proxy.szkola.pl:8080", ""},
      {"  10.0.0.1  ", "10.0.0.1", 1080, "http://10.0.0.1:1080", ""},
      {"http://[fd00::1]:3128", "fd00::1", 3128, "http://[fd00::1]:3128", ""},
      {"http://alice:s3cret@10.0.0.1:3128", "10.0.0.1", 3128, "http://10.0.0.1:3128", "Basic YWxpY2U6czNjcmV0"},
      {"user:p%40ss%20w@proxy:3128", "proxy", 3128, "http://proxy:3128", "Basic dXNlcjpwQHNzIHc="},
      {"http://anna@proxy:3128", "proxy", 3128, "http://proxy:3128", "Basic YW5uYTo="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto proxy = parse_proxy_url(c.value);
    ASSERT_TRUE(proxy) << proxy.error();
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->port, c.port);
    EXPECT_EQ(proxy->origin, c.origin);
    EXPECT_EQ(proxy->authorization, c.authorization);
  }
}

TEST(ProxyUrls, UnusableOnesAreRefusedWithoutQuotingTheValue) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://alice:s3cret@proxy:443", "unsupported proxy scheme \"https\" (only http:// proxies are supported)"},
      {"socks5://alice:s3cret@proxy:1080", "unsupported proxy scheme \"socks5\" (only http:// proxies are supported)"},
      {"socks5h://proxy", "unsupported proxy scheme \"socks5h\" (only http:// proxies are supported)"},
      {"http://alice:s3cret@proxy:0", "the proxy address has an invalid port"},
      {"http://alice:s3cret@proxy:70000", "the proxy address has an invalid port"},
      {"http://alice:s3cret@", "the proxy address has no host"},
      {"http://alice:s3cret@proxy:3128/path", "the proxy address must not have a path, query or fragment"},
      {"http://pro%78y:3128", "the proxy address has an unusable host"},
      {"alice:s3cret@proxy:3128 x", "the proxy address cannot be read (expected http://host:port)"},
      {"", "the proxy address is empty"},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    auto proxy = parse_proxy_url(value);
    ASSERT_FALSE(proxy);
    EXPECT_EQ(proxy.error(), expected);
    EXPECT_EQ(proxy.kind(), ErrorKind::Malformed);
  }
}

TEST(ProxyEnvironment, LowerCaseFirstAndASetEmptyVariableMeansNone) {
  struct Case {
    const char* name;
    Env env;
    std::optional<std::string> http;   // "variable origin"
    std::optional<std::string> https;
  };
  const Case cases[] = {
      {"nothing set", {}, std::nullopt, std::nullopt},
      {"upper case alone", {{"HTTP_PROXY", "a:1"}, {"HTTPS_PROXY", "b:2"}}, "HTTP_PROXY http://a:1",
       "HTTPS_PROXY http://b:2"},
      {"lower case wins", {{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:2"}}, std::nullopt, "https_proxy http://low:1"},
      {"empty lower case hides upper case", {{"https_proxy", ""}, {"HTTPS_PROXY", "up:2"}}, std::nullopt, std::nullopt},
      {"blank counts as empty", {{"http_proxy", "  "}}, std::nullopt, std::nullopt},
      {"each scheme its own variable", {{"http_proxy", "plain:3128"}}, "http_proxy http://plain:3128", std::nullopt},
  };
  auto describe = [](const std::optional<ProxyChoice>& choice) -> std::optional<std::string> {
    if (!choice) return std::nullopt;
    return choice->variable + " " + (choice->server ? choice->server->origin : "error: " + choice->server.error());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto settings = proxies(c.env);
    EXPECT_EQ(describe(settings.http), c.http);
    EXPECT_EQ(describe(settings.https), c.https);
  }
  // no_proxy follows the same order.
  EXPECT_FALSE(proxies({{"no_proxy", ""}, {"NO_PROXY", "*"}}).no_proxy.matches(endpoint("https://a.pl")));
  EXPECT_TRUE(proxies({{"NO_PROXY", "*"}}).no_proxy.matches(endpoint("https://a.pl")));
}

TEST(NoProxyList, MatchesHostsDomainsAddressesNetworksAndPorts) {
  struct Case {
    std::string list;
    std::string url;
    bool bypass;
  };
  const Case cases[] = {
      {"*", "https://anything.example:8443/", true},
      {"example.com, *", "https://other.pl/", true},
      {"", "https://example.com/", false},
      {"example.com", "https://example.com/", true},
      {"example.com", "https://api.example.com/", true},
      {"example.com", "https://EXAMPLE.com./", true},
      {".example.com", "https://example.com/", true},
      {".example.com", "https://a.b.example.com/", true},
      {"*.example.com", "https://api.example.com/", true},
      {"example.com", "https://notexample.com/", false},
      {"example.com", "https://example.com.evil.pl/", false},
      {"api.example.com", "https://example.com/", false},
      {"example.com:8443", "https://example.com:8443/", true},
      {"example.com:8443", "https://example.com/", false},
      {"example.com:443", "wss://example.com/ws", true},
      {"localhost", "http://localhost:8080/", true},
      {"localhost", "http://127.0.0.1:8080/", false},  // names are never looked up
      {"127.0.0.1", "http://localhost/", false},
      {"127.0.0.1", "http://127.0.0.1:8080/", true},
      {"127.0.0.1:8080", "http://127.0.0.1:8081/", false},
      {"10.0.0.0/8", "https://10.20.30.40/", true},
      {"10.0.0.0/8", "https://11.0.0.1/", false},
      {"192.168.1.0/25", "https://192.168.1.127/", true},
      {"192.168.1.0/25", "https://192.168.1.128/", false},
      {"0.0.0.0/0", "https://8.8.8.8/", true},
      {"::1", "http://[::1]:8080/", true},
      {"[::1]", "http://[::1]:8080/", true},
      {"[::1]:8080", "http://[::1]:8080/", true},
      {"[::1]:8080", "http://[::1]:9090/", false},
      {"fd00::/8", "https://[fd12:3456::1]/", true},
      {"[fd00::]/8", "https://[fe80::1]/", false},
      {"10.0.0.0/8", "https://[::ffff:10.0.0.1]/", false},  // another family
      {" intranet.szkola , 10.0.0.0/8 ,", "https://moodle.intranet.szkola/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " vs " + c.url);
    std::vector<std::string> problems;
    const auto list = NoProxy::parse(c.list, &problems);
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(list.matches(endpoint(c.url)), c.bypass);
  }
}

TEST(NoProxyList, UnreadableEntriesAreSkippedAndReported) {
  std::vector<std::string> problems;
  const auto list = NoProxy::parse("good.pl,10.0.0.0/33,host:99999,[::1,bad name,fd00::/200,host:,ok.pl:80", &problems);
  EXPECT_EQ(list.describe(), "good.pl,ok.pl:80");
  EXPECT_EQ(problems, (std::vector<std::string>{
                          R"(NO_PROXY entry "10.0.0.0/33" ignored: invalid network size)",
                          R"(NO_PROXY entry "host:99999" ignored: invalid port)",
                          R"(NO_PROXY entry "[::1" ignored: unclosed "[")",
                          R"(NO_PROXY entry "bad name" ignored: not a host name)",
                          R"(NO_PROXY entry "fd00::/200" ignored: invalid network size)",
                          R"(NO_PROXY entry "host:" ignored: empty port)",
                      }));
}

TEST(ProxyRoutes, EachSchemeItsProxyNoProxyFirstAndAnUnusableProxyFails) {
  const auto settings = proxies({{"http_proxy", "http://alice:s3cret@plain:3128"},
                                 {"https_proxy", "socks5://alice:s3cret@socks:1080"},
                                 {"no_proxy", "szkola.pl"}});
  struct Case {
    std::string url;
    std::string expected;  // the proxy's origin, "direct", or the error
  };
  const Case cases[] = {
      {"http://example.com/", "http://plain:3128"},
      {"ws://example.com/ws", "http://plain:3128"},
      {"http://www.szkola.pl/", "direct"},
      {"https://www.szkola.pl/", "direct"},
      {"https://example.com/",
       "error: the proxy setting https_proxy cannot be used: unsupported proxy scheme \"socks5\" (only http:// "
       "proxies are supported)"},
      {"wss://example.com/ws",
       "error: the proxy setting https_proxy cannot be used: unsupported proxy scheme \"socks5\" (only http:// "
       "proxies are supported)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto route = settings.route(endpoint(c.url));
    const std::string got = !route ? "error: " + route.error() : *route ? (*route)->origin : "direct";
    EXPECT_EQ(got, c.expected);
  }

  // The start-up log names the proxies and never their logins.
  std::vector<std::string> lines;
  for (const auto& line : describe_proxy_settings(settings)) lines.push_back((line.warning ? "W " : "I ") + line.text);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "W https:// and wss://: https_proxy cannot be used, these connections fail: unsupported proxy "
                       "scheme \"socks5\" (only http:// proxies are supported)",
                       "I http:// and ws://: proxy http://plain:3128 from http_proxy, with a login",
                       "I no proxy for: szkola.pl",
                   }));
}

// The HTTP client against a real proxy on loopback.
class ProxiedHttpTest : public ::testing::Test {
 protected:
  std::shared_ptr<HttpClient> make_client(HttpClientOptions options) {
    auto created = HttpClient::create(ctx_.get_executor(), std::move(options));
    if (!created) throw std::runtime_error("HttpClient::create failed: " + created.error());
    return std::move(created).value();
  }

  Result<HttpResponse> run(asio::awaitable<Result<HttpResponse>> op) {
    std::optional<Result<HttpResponse>> out;
    auto done = asio::co_spawn(
        ctx_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::use_future);
    ctx_.restart();
    ctx_.run();
    done.get();
    if (!out) throw std::runtime_error("the request did not complete");
    return std::move(*out);
  }

  static void expect_no_login(const std::string& text) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
    EXPECT_EQ(text.find("YWxpY2U6czNjcmV0"), std::string::npos) << text;
  }

  asio::io_context ctx_;
  TempDir dir_;
};

TEST_F(ProxiedHttpTest, HttpsGoesThroughATunnelWithTlsCheckedAgainstTheTarget) {
  const auto cert = zelbra::testing::make_test_certificate({"DNS:localhost"});
  TestHttpServer server([](const Request&) { return Reply{.body = "secure"}; }, cert);
  TestConnectProxy proxy;
  auto client = make_client({.extra_ca_file = zelbra::testing::write_text_file(dir_.path(), "ca.pem", cert.cert_pem),
                             .proxy = proxies({{"https_proxy", proxy.url("alice:s3cret")}})});
  const std::string authority = "localhost:" + std::to_string(server.port());

  auto result = run(client->get("https://" + authority + "/lessons?token=secret-query",
                                {{"Authorization", "Bearer secret-bearer"}}));

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->body, "secure");
  const auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "CONNECT");
  EXPECT_EQ(asked[0].target, authority);
  EXPECT_EQ(asked[0].header("Host"), authority);
  EXPECT_EQ(asked[0].header("Proxy-Authorization"), "Basic YWxpY2U6czNjcmV0");
  // The proxy sees where the connection goes and nothing of what is said in it.
  for (const char* inside : {"secret-query", "secret-bearer", "/lessons", "Authorization: Bearer"}) {
    EXPECT_EQ(asked[0].head.find(inside), std::string::npos) << inside;
  }
  const auto served = server.requests();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].tls_server_name, "localhost");
  EXPECT_EQ(served[0].target, "/lessons?token=secret-query");
  EXPECT_EQ(served[0].header("Proxy-Authorization"), std::nullopt);

  // Through the tunnel the certificate is still checked against the target's name.
  const auto other = zelbra::testing::make_test_certificate({"DNS:other.test"});
  TestHttpServer impostor([](const Request&) { return Reply{.body = "impostor"}; }, other);
  auto trusting = make_client({.extra_ca_file = zelbra::testing::write_text_file(dir_.path(), "other.pem", other.cert_pem),
                               .proxy = proxies({{"https_proxy", proxy.url()}})});
  auto refused = run(trusting->get("https://localhost:" + std::to_string(impostor.port()) + "/"));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().starts_with("TLS handshake with https://localhost:" + std::to_string(impostor.port()) +
                                          " through proxy " + proxy.origin() + " failed: "))
      << refused.error();
  EXPECT_NE(refused.error().find("hostname mismatch"), std::string::npos) << refused.error();
  EXPECT_TRUE(impostor.requests().empty());
}

TEST_F(ProxiedHttpTest, PlainHttpIsAskedOfTheProxyInAbsoluteForm) {
  TestHttpServer server([](const Request& r) { return Reply{.status = 201, .body = "got " + r.body}; });
  TestConnectProxy proxy;
  auto client = make_client({.proxy = proxies({{"http_proxy", proxy.url("alice:s3cret")}})});
  const std::string url = server.origin() + "/api/x?q=1";

  auto result = run(client->post_json(url, boost::json::value{{"a", 1}}));

  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->status, 201u);
  EXPECT_EQ(result->body, R"(got {"a":1})");
  const auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].head.substr(0, asked[0].head.find("\r\n")), "POST " + url + " HTTP/1.1");
  EXPECT_EQ(asked[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(asked[0].header("Proxy-Authorization"), "Basic YWxpY2U6czNjcmV0");
  const auto served = server.requests();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].target, "/api/x?q=1");
}

TEST_F(ProxiedHttpTest, NoProxyMatchGoesDirect) {
  TestHttpServer server([](const Request&) { return Reply{.body = "direct"}; });
  TestConnectProxy proxy;
  for (const char* no_proxy : {"127.0.0.1", "127.0.0.0/8", "*"}) {
    SCOPED_TRACE(no_proxy);
    auto client = make_client({.proxy = proxies({{"http_proxy", proxy.url()}, {"no_proxy", no_proxy}})});
    auto result = run(client->get(server.origin() + "/"));
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->body, "direct");
  }
  EXPECT_TRUE(proxy.requests().empty());
  // Loopback itself is not exempt, as in curl.
  auto client = make_client({.proxy = proxies({{"http_proxy", proxy.url()}})});
  ASSERT_TRUE(run(client->get(server.origin() + "/")).ok());
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(ProxiedHttpTest, TunnelFailuresNameTheProxyAndNeverItsLogin) {
  const auto cert = zelbra::testing::make_test_certificate({"DNS:localhost"});
  TestHttpServer server([](const Request&) { return Reply{.body = "secure"}; }, cert);
  const std::string target = "https://localhost:" + std::to_string(server.port()) + "/";
  const std::string oversized = "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n";
  struct Case {
    const char* name;
    ProxyReply reply;
    std::string expected;  // after "proxy http://127.0.0.1:PORT "
    ErrorKind kind = ErrorKind::Other;
  };
  auto status = [](unsigned code) {
    ProxyReply reply;
    reply.status = code;
    return reply;
  };
  auto raw = [](std::string bytes, unsigned code) {
    ProxyReply reply;
    reply.status = code;
    reply.raw = std::move(bytes);
    return reply;
  };
  ProxyReply closes;
  closes.close_without_answer = true;
  const std::vector<Case> cases = {
      {"407", status(407), "refused the tunnel: 407 Proxy Authentication Required"},
      {"403", status(403), "refused the tunnel: 403 Forbidden"},
      {"closes", closes, "closed the connection without opening the tunnel"},
      {"half an answer", raw("HTTP/1.1 200 Conn", 502), "closed the connection without opening the tunnel"},
      {"not HTTP", raw("SSH-2.0-OpenSSH\r\n\r\n", 502), "sent an unreadable answer to the tunnel request: "},
      {"oversized answer", raw(oversized, 502), "answered the tunnel request with more than 16384 bytes of headers"},
      {"talks first", raw("HTTP/1.1 200 OK\r\n\r\nhello", 200), "sent data before the tunnel was used"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnectProxy proxy([&](const ProxiedRequest&) { return c.reply; });
    auto client = make_client({.proxy = proxies({{"https_proxy", proxy.url("alice:s3cret")}})});
    auto result = run(client->get(target));
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("proxy " + proxy.origin() + " " + c.expected)) << result.error();
    EXPECT_EQ(result.kind(), c.kind);
    expect_no_login(result.error());
  }
  EXPECT_TRUE(server.requests().empty());

  // A proxy that never answers is bounded by the request's deadline.
  TestConnectProxy stalled([](const ProxiedRequest&) { return ProxyReply{.stall = true}; });
  auto patient = make_client({.timeout = 300ms, .proxy = proxies({{"https_proxy", stalled.url("alice:s3cret")}})});
  auto timed_out = run(patient->get(target));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "request timed out after 300 ms");
  EXPECT_EQ(timed_out.kind(), ErrorKind::TimedOut);

  // Nobody listening, and a proxy kind this client does not speak.
  const std::string closed = "127.0.0.1:" + std::to_string(zelbra::testing::closed_loopback_port());
  auto unreachable = make_client({.proxy = proxies({{"https_proxy", "http://alice:s3cret@" + closed}})});
  auto refused = run(unreachable->get(target));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "could not connect to proxy http://" + closed + ": Connection refused");
  auto socks = make_client({.proxy = proxies({{"HTTPS_PROXY", "socks5://alice:s3cret@" + closed}})});
  auto unsupported = run(socks->get(target));
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error(),
            "the proxy setting HTTPS_PROXY cannot be used: unsupported proxy scheme \"socks5\" (only http:// proxies "
            "are supported)");
  expect_no_login(unsupported.error());
}

}  // namespace
}  // namespace zelbra::net
