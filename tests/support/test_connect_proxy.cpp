/*
 * Runs a loopback proxy whose accept loop starts one coroutine per connection. Each coroutine
 * reads a single request head, parses and records it, then asks the handler for a reply that
 * refuses, stalls, drops or relays. When relaying, it connects to the loopback target and copies
 * bytes both ways until both directions end. The network work and the handler run on one
 * background thread, while tests call the accessors from theirs, so the record of requests is
 * shared under a mutex. The destructor stops the loop and joins the thread before any state goes
 * away.
 */
#include "support/test_connect_proxy.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

namespace zelbra::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

// Makes every awaited operation return its error code as the first tuple element instead of
// throwing, so a peer that hangs up ends a loop and raises nothing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// A request head larger than this is not from a client under test.
constexpr std::size_t kHeadLimit = 64 * 1024;

// Codes outside this list still give a complete status line: 429 goes out as "HTTP/1.1 429
// Status".
std::string reason(unsigned status) {
  switch (status) {
    case 200: return "Connection established";
    case 403: return "Forbidden";
    case 407: return "Proxy Authentication Required";
    case 502: return "Bad Gateway";
    default: return "Status";
  }
}

// Copies one direction until it ends, then passes the end on.
asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), kTuple);
    if (ec) break;
    auto [wec, written] = co_await asio::async_write(to, asio::buffer(chunk.data(), n), kTuple);
    (void)written;
    if (wec) break;
  }
  // Only the sending half is closed, so the peer sees end of stream while the opposite pipe can
  // still deliver what is left. The error is dropped because the socket may already be
  // disconnected.
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// "host:port" (IPv6 in brackets) into its parts; the port defaults to 80.
std::pair<std::string, std::string> split_authority(std::string_view authority) {
  // For "[::1]:8080" the closing bracket is at 4, which gives host "::1" and, from the rest
  // ":8080", port "8080". Brackets have to go first, since the address itself contains colons.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    const std::string host(authority.substr(1, close - 1));
    const auto rest = authority.substr(close + 1);
    return {host, rest.size() > 1 ? std::string(rest.substr(1)) : "80"};
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return {std::string(authority), "80"};
  return {std::string(authority.substr(0, colon)), std::string(authority.substr(colon + 1))};
}

}  // namespace

std::optional<std::string> ProxiedRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

struct TestConnectProxy::Impl {
  Handler handler;
  // Guards `seen`, which the proxy's thread appends to and the test's thread reads. The handler
  // needs no lock: it is set before the thread starts.
  mutable std::mutex mutex;
  std::vector<ProxiedRequest> seen;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) co_return;
      // Spawned rather than awaited, so a stalled connection or an open tunnel does not hold up
      // the next accept.
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }

  static ProxiedRequest read_head(std::string_view head) {
    ProxiedRequest request;
    request.head = std::string(head);
    auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    request.method = std::string(line.substr(0, sp1));
    request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view rest = head.substr(line_end + 2);
    while (!rest.empty()) {
      line_end = rest.find("\r\n");
      const std::string_view field = rest.substr(0, line_end);
      rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 2);
      if (field.empty()) break;
      const auto colon = field.find(':');
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.headers.emplace_back(std::string(field.substr(0, colon)), std::string(value));
    }
    return request;
  }

  // Connects to the target if it is a loopback address; refuses anything else.
  asio::awaitable<bool> connect_loopback(tcp::socket& upstream, const std::string& host, const std::string& port) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, port, kTuple);
    if (ec) co_return false;
    // A name can resolve to several addresses, so each loopback one is tried in turn and the
    // others are skipped. The check is on the resolved address, not on the host text.
    for (const auto& entry : results) {
      if (!entry.endpoint().address().is_loopback()) continue;
      boost::system::error_code ignored;
      // A failed attempt leaves the socket open for that address family. Once closed,
      // async_connect opens it afresh for the next entry, which may be IPv6 after IPv4.
      upstream.close(ignored);
      auto [cec] = co_await upstream.async_connect(entry.endpoint(), kTuple);
      if (!cec) co_return true;
    }
    co_return false;
  }

  asio::awaitable<void> answer(tcp::socket& client, unsigned status) {
    const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                             (status == 407 ? "\r\nProxy-Authenticate: Basic realm=\"test\"" : "") +
                             "\r\nContent-Length: 0\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(text), kTuple);
  }

  asio::awaitable<void> serve(tcp::socket client) {
    std::string buffer;
    // The read may take in bytes after the blank line; head_size counts only up to and including
    // it. A head that outgrows kHeadLimit fails here, and the connection closes unrecorded.
    auto [ec, head_size] = co_await asio::async_read_until(
        client, asio::dynamic_buffer(buffer, kHeadLimit), "\r\n\r\n", kTuple);
    if (ec) co_return;
    ProxiedRequest request = read_head(std::string_view(buffer).substr(0, head_size));
    buffer.erase(0, head_size);
    {
      std::lock_guard lock(mutex);
      // Recorded before the handler runs, so requests() also shows those that are stalled, dropped
      // or refused. The lock is released first, which lets a handler call requests() itself.
      seen.push_back(request);
    }
    ProxyReply reply;
    if (handler) {
      try {
        reply = handler(request);
      } catch (const std::exception&) {
        reply.status = 502;
      }
    }
    if (reply.stall) {
      // Waiting here keeps `client` alive in this coroutine, and so the connection open.
      // Destroying the io_context ends the wait early.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(kTuple);
      co_return;
    }
    if (reply.close_without_answer) co_return;
    const bool relay = reply.status >= 200 && reply.status <= 299;
    if (reply.raw) {
      co_await asio::async_write(client, asio::buffer(*reply.raw), kTuple);
      if (!relay) co_return;
    } else if (!relay) {
      co_await answer(client, reply.status);
      co_return;
    }

    const bool tunnel = request.method == "CONNECT";
    std::string authority = request.target;
    std::string origin_form = "/";
    if (!tunnel) {
      // "http://host:port/path?query": what the origin server must see is the path.
      const auto host_start = request.target.find("://");
      if (host_start == std::string::npos) co_return co_await answer(client, 403);
      const auto path_start = request.target.find('/', host_start + 3);
      authority = request.target.substr(host_start + 3, path_start - host_start - 3);
      if (path_start != std::string::npos) origin_form = request.target.substr(path_start);
    }
    const auto [host, port] = split_authority(authority);
    tcp::socket upstream(client.get_executor());
    if (!co_await connect_loopback(upstream, host, port)) co_return co_await answer(client, 403);

    if (tunnel) {
      if (!reply.raw) co_await answer(client, 200);
    } else {
      const auto line_end = request.head.find("\r\n");
      // Only the request line is rebuilt; the headers and the closing blank line follow exactly as
      // the client sent them.
      const std::string forwarded = request.method + " " + origin_form + " HTTP/1.1" + request.head.substr(line_end);
      co_await asio::async_write(upstream, asio::buffer(forwarded), kTuple);
    }
    // Bytes that arrived together with the head, such as a request body or an early TLS hello,
    // must reach the target before the pipes start.
    if (!buffer.empty()) co_await asio::async_write(upstream, asio::buffer(buffer), kTuple);
    // Named first: g++ 12 mishandles temporaries inside co_await.
    auto both_ways = pipe(client, upstream) && pipe(upstream, client);
    co_await std::move(both_ways);
  }
};

TestConnectProxy::TestConnectProxy(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  auto& acceptor = impl_->acceptor;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  // Listening began above, so port() is valid and clients can connect as soon as the constructor
  // returns. The raw pointer holds because Impl stays on the heap until the destructor has joined
  // this thread.
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

TestConnectProxy::~TestConnectProxy() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t TestConnectProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestConnectProxy::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

std::string TestConnectProxy::url(std::string_view userinfo) const {
  if (userinfo.empty()) return origin();
  return "http://" + std::string(userinfo) + "@127.0.0.1:" + std::to_string(port());
}

std::vector<ProxiedRequest> TestConnectProxy::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

}  // namespace zelbra::testing
