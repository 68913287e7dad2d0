// A scriptable HTTP/1.1 server for tests, plain or TLS, on 127.0.0.1 and a port the
// OS picks. It runs its own io_context on its own thread, so tests can drive the
// code under test on theirs. Each request is answered by the test's handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_certs.hpp"

namespace zelbra::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  HeaderList headers;
  std::string body;
  std::optional<std::string> tls_server_name;  // the SNI name, on TLS connections that sent one

  // The first value of the header, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Reply {
  unsigned status = 200;
  HeaderList headers;
  std::string body;
  // Waits this long before answering; other connections are served meanwhile.
  std::chrono::milliseconds delay{0};
  // After the delay, drops the connection without sending a byte.
  bool close_without_answer = false;
  // Sends the body with Transfer-Encoding: chunked instead of Content-Length.
  bool chunked = false;
  // Bytes written as they stand instead of a formed answer; the connection then closes.
  std::optional<std::string> raw;
};

class TestHttpServer {
 public:
  // Runs on the server's thread; an exception becomes a 500 answer with its text.
  using Handler = std::function<Reply(const Request&)>;

  // With a certificate the server speaks TLS only. Throws when it cannot listen.
  explicit TestHttpServer(Handler handler, std::optional<TestCertificate> tls = std::nullopt);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" or "https://HOST:PORT", without a trailing slash. The
  // host only names the server; connections still go to loopback.
  std::string origin(std::string_view host = "127.0.0.1") const;
  // Every request read so far, in order of arrival.
  std::vector<Request> requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port nothing listens on, so connecting is refused.
std::uint16_t closed_loopback_port();

// A loopback listener whose accept queue is full and never drained: new connects
// get no answer at all, neither accepted nor refused, until they give up.
class StalledListener {
 public:
  StalledListener();  // throws when the queue cannot be filled
  ~StalledListener();
  StalledListener(const StalledListener&) = delete;
  StalledListener& operator=(const StalledListener&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  std::vector<int> fillers_;
  std::uint16_t port_ = 0;
};

}  // namespace zelbra::testing
