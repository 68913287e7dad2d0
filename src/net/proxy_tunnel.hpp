// The HTTP CONNECT exchange that turns a connection to a proxy into a tunnel to the
// target, shared by the HTTP client and the push channel. TLS to the target, if any,
// starts inside the tunnel afterwards, checked against the target's own name.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <string>

#include "net/proxy.hpp"
#include "net/url.hpp"
#include "util/result.hpp"

namespace zelbra::net {

// A proxy's answer to CONNECT is a status line and a few headers; a longer one is
// refused instead of being buffered.
inline constexpr std::uint32_t kTunnelAnswerLimit = 16 * 1024;

// "CONNECT host:port HTTP/1.1" with Host, User-Agent and, when the proxy has a login,
// Proxy-Authorization. Nothing else of the target's address (path, query) is in it.
std::string tunnel_request(const Endpoint& target, const ProxyServer& proxy);

// The failure for an error while talking to the proxy, naming it as scheme://host:port.
// A stream's own time-out becomes ErrorKind::TimedOut.
Failure tunnel_failure(const ProxyServer& proxy, const boost::system::error_code& ec, bool reading);
// The outcome of a complete answer: any 2xx opens the tunnel; `unread` counts bytes the
// proxy sent after its answer, before the client said anything through the tunnel.
Result<void> tunnel_answer(const ProxyServer& proxy, unsigned status, std::size_t unread);

// Asks the proxy, already connected on `stream`, for a tunnel to `target`. Bounded only
// by the stream's own time-out or by the caller closing the stream.
template <class Stream>
boost::asio::awaitable<Result<void>> open_tunnel(Stream& stream, const Endpoint& target, const ProxyServer& proxy) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  const std::string request = tunnel_request(target, proxy);
  auto [wec, written] =
      co_await asio::async_write(stream, asio::buffer(request), asio::as_tuple(asio::use_awaitable));
  (void)written;
  if (wec) co_return tunnel_failure(proxy, wec, false);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kTunnelAnswerLimit);
  // An answer to CONNECT has no body that concerns us: a 2xx has none, and a refusal's
  // explanation is for browsers.
  parser.skip(true);
  auto [rec, read] =
      co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  (void)read;
  if (rec) co_return tunnel_failure(proxy, rec, true);
  co_return tunnel_answer(proxy, parser.get().result_int(), buffer.size());
}

}  // namespace zelbra::net
