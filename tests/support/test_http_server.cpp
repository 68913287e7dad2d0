/*
 * Serves scripted HTTP over loopback from a background thread, and builds a listener that leaves
 * new connections hanging. The server accepts in a loop and gives each connection a coroutine,
 * which does the TLS handshake if there is a certificate and then repeats read, record, ask the
 * handler, write. Requests are recorded under a mutex because tests read them from another thread.
 * The stalled listener uses plain sockets and no thread: its constructor fills the accept queue
 * and its destructor closes everything.
 */
#include "support/test_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cerrno>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace zelbra::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {


// Large enough for any body a test sends, small enough that a runaway client fails.
constexpr std::uint64_t kRequestBodyLimit = 64 * 1024 * 1024;

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return std::nullopt;
}

struct TestHttpServer::Impl {
  // The TLS context and the handler must outlive the io_context, whose destruction
  // destroys the connections still parked in it.
  std::optional<ssl::context> tls;
  Handler handler;
  mutable std::mutex mutex;
  std::vector<Request> seen;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Each connection gets its own coroutine, so one waiting out a reply's delay leaves the
      // others running.
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    if (!tls) co_return co_await session(socket, std::nullopt);
    // The stream lives in this coroutine while session() works on it by reference, so session()
    // has to be awaited here, not spawned.
    ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::server,
                                                asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::optional<std::string> sni;
    // Null when the client sent no server name, which leaves `sni` empty rather than holding an
    // empty string.
    if (const char* name = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name)) {
      sni = name;
    }
    co_await session(stream, std::move(sni));
  }

  // Turns an exception from the handler into a 500, so a failing handler shows up in the client's
  // response instead of ending the connection. It runs on the only server thread: a handler that
  // blocks holds up every connection, which Reply::delay does not.
  Reply answer(const Request& request) {
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return Reply{.status = 500, .body = e.what()};
    } catch (...) {
      return Reply{.status = 500, .body = "handler threw"};
    }
  }

  template <class Stream>
  asio::awaitable<void> session(Stream& stream, std::optional<std::string> sni) {
    // Kept across requests because a read can take in the start of the next one; those bytes would
    // be lost with a new buffer per request.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kRequestBodyLimit);
      auto [ec, n] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      // Covers the client closing between requests as well as malformed input and a body over the
      // limit. None of these is recorded or answered.
      if (ec) co_return;
      auto message = parser.release();

      Request request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = message.body();
      request.tls_server_name = sni;
      {
        std::lock_guard lock(mutex);
        // Stored before the handler is asked, so a client that has its answer can rely on
        // requests() containing the request.
        seen.push_back(request);
      }

      Reply reply = answer(request);
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      if (reply.close_without_answer) co_return;
      if (reply.raw) {
        co_await asio::async_write(stream, asio::buffer(*reply.raw),
                                   asio::as_tuple(asio::use_awaitable));
        co_return;
      }

      http::response<http::string_body> response;
      response.version(11);
      response.result(reply.status);
      // insert() adds where set() would replace, so a reply can carry the same header twice, such
      // as two Set-Cookie lines.
      for (const auto& [name, value] : reply.headers) response.insert(name, value);
      response.body() = std::move(reply.body);
      // Follows the client's wish: a request with "Connection: close" gets the same in the answer,
      // and the loop ends after the write.
      response.keep_alive(message.keep_alive());
      if (reply.chunked) {
        response.chunked(true);
      } else {
        // Sets Content-Length from the body, so it must come after the body is in place.
        response.prepare_payload();
      }
      auto [wec, written] =
          co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
      if (wec || !response.keep_alive()) co_return;
    }
  }
};

TestHttpServer::TestHttpServer(Handler handler, std::optional<TestCertificate> tls)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
    // Loaded before the thread starts, as serve() reads `tls` without a lock. Unusable PEM text
    // throws out of the constructor.
    auto& ctx = impl_->tls.emplace(ssl::context::tls_server);
    ctx.use_certificate_chain(asio::buffer(tls->cert_pem));
    ctx.use_private_key(asio::buffer(tls->key_pem), ssl::context::pem);
  }
  auto& acceptor = impl_->acceptor;
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol());
  acceptor.bind(endpoint);
  acceptor.listen();
  asio::co_spawn(impl_->ioc, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

TestHttpServer::~TestHttpServer() {
  // After stop(), run() returns and the join ensures that no handler is still running when Impl is
  // destroyed.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t TestHttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string TestHttpServer::origin(std::string_view host) const {
  return std::string(impl_->tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port());
}

std::vector<Request> TestHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->seen;
}

// Port 0 makes the system choose a free port. The listener is closed before returning, so
// connecting there is refused rather than left waiting.
std::uint16_t closed_loopback_port() {
  asio::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  acceptor.close();
  return port;
}

namespace {

// Reads errno on entry, so no call that could change it may come between the failure and this one.
[[noreturn]] void throw_errno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

StalledListener::StalledListener() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw_errno("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // Backlog 0: the kernel keeps one finished connection queued and then drops every
  // further SYN without a reply while nobody accepts.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 0) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // close() may overwrite errno, and the exception should report the call that failed.
    const int saved = errno;
    ::close(listen_fd_);
    errno = saved;
    throw_errno("listen");
  }
  // getsockname put the chosen port into `addr`, in network byte order. The connects below reuse
  // `addr` to reach this listener.
  port_ = ntohs(addr.sin_port);

  // Connects until one goes unanswered. If the first completes and the second stays silent, one
  // filler is kept and the constructor returns.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_errno("socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fillers_.push_back(fd);
      continue;
    }
    // A non-blocking connect normally reports that it is in progress; any other error is a real
    // failure.
    if (errno != EINPROGRESS) {
      ::close(fd);
      throw_errno("connect");
    }
    pollfd p{fd, POLLOUT, 0};
    // The socket turns writable once the connect has finished, so 300 ms of silence is taken as
    // the sign of a dropped SYN.
    if (::poll(&p, 1, 300) == 1) {
      fillers_.push_back(fd);
      continue;
    }
    // This connect got no answer: the queue is full.
    ::close(fd);
    return;
  }
  // The destructor does not run for an object whose constructor throws, so the descriptors are
  // closed here.
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
  throw std::runtime_error("could not fill the accept queue of a loopback listener");
}

StalledListener::~StalledListener() {
  for (int fd : fillers_) ::close(fd);
  ::close(listen_fd_);
}

}  // namespace zelbra::testing
