/*
 * Plays the server side of WebSocket connections on loopback, following a plan the test's handler
 * picks for each handshake. A connection's coroutine reads the upgrade request, records its
 * target, asks the handler, then refuses or accepts. Once accepted, an optional reader collects
 * messages while an optional script drives the peer. All of this runs on one background thread;
 * the targets, messages, pongs and ping count are shared with the test's thread under a mutex.
 */
#include "support/test_ws_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <mutex>
#include <thread>

namespace zelbra::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The coroutines refer to the server by plain pointer: they live in its io_context and
// are destroyed with it, so a shared owner would only keep both alive for ever.
struct TestWsServer::Impl {
  // The acceptor's constructor opens, binds and listens, so the port is known before the thread
  // starts. It needs `ioc`, which therefore has to be declared before it.
  explicit Impl(Handler h) : handler(std::move(h)), acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::string> targets;
  std::vector<std::string> texts;
  std::vector<std::string> pongs;
  std::size_t pings = 0;

  class Peer final : public WsPeer {
   public:
    Peer(tcp::socket socket) : ws(std::move(socket)) {}
    // The text is taken by value so that it lives in the coroutine until the write ends. Write
    // errors are dropped: a script that sends to a client already gone carries on.
    asio::awaitable<void> send_text(std::string text) override {
      ws.text(true);
      co_await ws.async_write(asio::buffer(text), kTuple);
    }
    asio::awaitable<void> send_binary(std::string bytes) override {
      ws.binary(true);
      co_await ws.async_write(asio::buffer(bytes), kTuple);
    }
    asio::awaitable<void> ping(std::string payload) override {
      // A control frame holds at most 125 bytes of payload; a longer string makes this constructor
      // throw.
      websocket::ping_data data(payload.data(), payload.size());
      co_await ws.async_ping(data, kTuple);
    }
    asio::awaitable<void> close(std::uint16_t code) override {
      websocket::close_reason reason;
      // Zero leaves the reason empty, which sends a Close frame without a code.
      if (code != 0) reason.code = static_cast<websocket::close_code>(code);
      co_await ws.async_close(reason, kTuple);
    }
    asio::awaitable<void> close_then_reset(std::uint16_t code) override {
      // Writes the Close frame by hand on the TCP socket, past the WebSocket layer, which would
      // otherwise carry out an orderly close. The code goes high byte first: 1000 is sent as 0x03
      // 0xe8.
      auto& socket = beast::get_lowest_layer(ws).socket();
      const std::array<unsigned char, 4> frame = {0x88, 0x02, static_cast<unsigned char>(code >> 8),
                                                  static_cast<unsigned char>(code & 0xff)};
      co_await asio::async_write(socket, asio::buffer(frame), kTuple);
      // The client's Close: two header bytes, the four-byte mask and the two-byte code.
      std::array<unsigned char, 8> reply{};
      // Waits for the client's Close before resetting, so the client has seen the server's frame
      // and answered it by then.
      co_await asio::async_read(socket, asio::buffer(reply), kTuple);
      boost::system::error_code ignored;
      // Lingering for zero seconds makes close() send a reset instead of a normal end of stream.
      socket.set_option(asio::socket_base::linger(true, 0), ignored);
      socket.close(ignored);
    }
    // Ends the TCP connection without a Close frame, so the client sees the stream break off.
    void drop() override {
      boost::system::error_code ignored;
      beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws).socket().close(ignored);
    }
    asio::awaitable<void> wait(std::chrono::milliseconds how_long) override {
      asio::steady_timer timer(ws.get_executor());
      timer.expires_after(how_long);
      co_await timer.async_wait(kTuple);
    }
    websocket::stream<beast::tcp_stream> ws;
    // Stored with the peer because a script written as a coroutine lambda reads its captures from
    // this function object for as long as it runs.
    WsPlan plan;
  };

  static asio::awaitable<void> read_frames(Impl* self, std::shared_ptr<Peer> peer) {
    beast::flat_buffer buffer;
    for (;;) {
      // Control frames are handled inside reads, so this loop also drives the callback that counts
      // pings and stores pongs.
      auto [ec, n] = co_await peer->ws.async_read(buffer, kTuple);
      (void)n;
      if (ec) co_return;
      std::lock_guard lock(self->mutex);
      // Text and binary messages both land here, without a mark of which they were.
      self->texts.push_back(beast::buffers_to_string(buffer.data()));
      // Without this the next message would be appended to the last one.
      buffer.consume(buffer.size());
    }
  }

  static asio::awaitable<void> serve(Impl* self, tcp::socket socket, std::size_t index) {
    auto peer = std::make_shared<Peer>(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    // The upgrade request is read separately so that the handler can see its target before the
    // server commits to accepting.
    auto [rec, rn] = co_await http::async_read(peer->ws.next_layer(), buffer, request, kTuple);
    (void)rn;
    if (rec) co_return;
    WsHandshake handshake{std::string(request.target()), index};
    {
      std::lock_guard lock(self->mutex);
      self->targets.push_back(handshake.target);
    }
    peer->plan = self->handler(handshake);
    if (peer->plan.refuse_status) {
      http::response<http::string_body> refusal{static_cast<http::status>(*peer->plan.refuse_status), 11};
      refusal.body() = "refused";
      refusal.prepare_payload();
      co_await http::async_write(peer->ws.next_layer(), refusal, kTuple);
      peer->drop();
      co_return;
    }
    // Installed before the accept, so it is in place for the first frame. It locks because the
    // test's thread reads these fields.
    peer->ws.control_callback([self](websocket::frame_type kind, beast::string_view payload) {
      std::lock_guard lock(self->mutex);
      if (kind == websocket::frame_type::pong) self->pongs.emplace_back(payload);
      if (kind == websocket::frame_type::ping) ++self->pings;
    });
    auto [aec] = co_await peer->ws.async_accept(request, kTuple);
    if (aec) co_return;
    // The reader shares ownership of the peer and runs beside the script, so messages are
    // collected while the script is sending or waiting.
    if (peer->plan.read) asio::co_spawn(self->ioc, read_frames(self, peer), asio::detached);
    if (peer->plan.script) co_await peer->plan.script(*peer);
    // Keep the peer alive for the reader and for a client that stays connected.
    asio::steady_timer forever(self->ioc);
    // A deadline at the end of the clock's range does not arrive in practice; the wait ends when
    // the io_context is destroyed.
    forever.expires_at(asio::steady_timer::time_point::max());
    co_await forever.async_wait(kTuple);
  }

  static asio::awaitable<void> accept_loop(Impl* self) {
    // The index counts accepted connections from 0, including those whose upgrade later fails, so
    // a handler can treat a reconnect differently from the first attempt.
    for (std::size_t index = 0;; ++index) {
      auto [ec, socket] = co_await self->acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(self->ioc, serve(self, std::move(socket), index), asio::detached);
    }
  }
};

TestWsServer::TestWsServer(Handler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {
  asio::co_spawn(impl_->ioc, Impl::accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

TestWsServer::~TestWsServer() {
  impl_->ioc.stop();
  // The thread must be finished before Impl goes, since its coroutines use Impl through a plain
  // pointer.
  impl_->thread.join();
  // The io_context's destructor destroys the suspended coroutines and their peers.
  impl_.reset();
}

std::string TestWsServer::http_origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port());
}

std::vector<std::string> TestWsServer::targets() const {
  // The copy is made under the lock, so the caller gets a snapshot that later connections do not
  // change.
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

std::vector<std::string> TestWsServer::received_texts() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->texts;
}

std::vector<std::string> TestWsServer::received_pongs() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pongs;
}

std::size_t TestWsServer::received_pings() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->pings;
}

}  // namespace zelbra::testing
