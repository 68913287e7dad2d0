/*
 * Builds the CONNECT request and turns each outcome of the exchange into a success or an error
 * text, doing no I/O of its own. open_tunnel sends what tunnel_request returns, passes a stream
 * error to tunnel_failure and a completely read header to tunnel_answer. Texts name the proxy by
 * its origin, which leaves the login out.
 */
#include "net/proxy_tunnel.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "config/build_info.hpp"
#include "net/http_client.hpp"

namespace zelbra::net {

std::string tunnel_request(const Endpoint& target, const ProxyServer& proxy) {
  // The authority carries the port even when it is the scheme's default, as CONNECT needs:
  // "example.org:443" appears in both the request line and Host.
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\nUser-Agent: zelbra-desktop/{1}\r\n",
                                    target.authority, build::version());
  if (!proxy.authorization.empty()) request += fmt::format("Proxy-Authorization: {}\r\n", proxy.authorization);
  request += "\r\n";
  return request;
}

Failure tunnel_failure(const ProxyServer& proxy, const boost::system::error_code& ec, bool reading) {
  namespace http = boost::beast::http;
  // Tested before the direction, because a time-out can strike while sending or while reading.
  if (ec == boost::beast::error::timeout) {
    return fail(ErrorKind::TimedOut, fmt::format("proxy {} did not answer the tunnel request in time", proxy.origin));
  }
  if (!reading) return fail(fmt::format("could not send the tunnel request to proxy {}: {}", proxy.origin, ec.message()));
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == boost::asio::error::eof ||
      ec == boost::asio::error::connection_reset) {
    return fail(fmt::format("proxy {} closed the connection without opening the tunnel", proxy.origin));
  }
  if (ec == http::error::header_limit) {
    return fail(fmt::format("proxy {} answered the tunnel request with more than {} bytes of headers", proxy.origin,
                            kTunnelAnswerLimit));
  }
  // Compares categories to catch the remaining HTTP parser errors, meaning bytes came but were not
  // a valid answer. end_of_stream, partial_message and header_limit share this category, so their
  // tests must come first.
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    return fail(fmt::format("proxy {} sent an unreadable answer to the tunnel request: {}", proxy.origin, ec.message()));
  }
  return fail(fmt::format("could not read the tunnel answer from proxy {}: {}", proxy.origin, ec.message()));
}

Result<void> tunnel_answer(const ProxyServer& proxy, unsigned status, std::size_t unread) {
  if (status < 200 || status > 299) {
    return fail(fmt::format("proxy {} refused the tunnel: {}", proxy.origin, status_text(status)));
  }
  // The client speaks first in both TLS and HTTP: anything already here did not come
  // from the target.
  if (unread != 0) return fail(fmt::format("proxy {} sent data before the tunnel was used", proxy.origin));
  return {};
}

}  // namespace zelbra::net
