// A small forward proxy for tests, on 127.0.0.1 and a port the OS picks, with its own
// io_context on its own thread. It records the request line and headers of every
// request it is asked (what a proxy sees outside a tunnel), answers as the test's
// handler says, and otherwise relays bytes: CONNECT opens a tunnel, an absolute-form
// request is passed on in origin form. It only ever connects to loopback addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelbra::testing {

struct ProxiedRequest {
  std::string method;
  std::string target;  // "host:port" for CONNECT, the absolute URL otherwise
  std::string head;    // the request line and the headers exactly as they came
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct ProxyReply {
  // A 2xx relays (CONNECT is answered "200 Connection established"); anything else is
  // answered with this status and the connection closes.
  unsigned status = 200;
  bool close_without_answer = false;
  bool stall = false;              // never answers, keeps the connection open
  std::optional<std::string> raw;  // written as it stands; then relays if `status` is 2xx, else closes
};

class TestConnectProxy {
 public:
  using Handler = std::function<ProxyReply(const ProxiedRequest&)>;

  // Without a handler every request is relayed. Throws when it cannot listen.
  explicit TestConnectProxy(Handler handler = {});
  ~TestConnectProxy();
  TestConnectProxy(const TestConnectProxy&) = delete;
  TestConnectProxy& operator=(const TestConnectProxy&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT", with "userinfo@" before the host when given.
  std::string url(std::string_view userinfo = {}) const;
  // "http://127.0.0.1:PORT": how errors name this proxy.
  std::string origin() const;
  // Every request read so far, in order of arrival.
  std::vector<ProxiedRequest> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelbra::testing
