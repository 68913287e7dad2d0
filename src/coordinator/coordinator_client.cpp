/*
 * Keeps a WebSocket push channel to the back end open, connecting again after it ends.
 * CoordinatorSlot holds the current client, and the client runs one ConnectionLoop, which fetches
 * a token, connects, serves the channel, decides what its close code means and waits before the
 * next attempt. While a channel is open, a reader and a pinger run side by side and share the time
 * of the last frame; whichever finishes first ends the connection. The loop stops when it is
 * aborted or when the server reports the device as revoked.
 */
#include "coordinator/coordinator_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <fmt/format.h>

#include "auth/events.hpp"
#include "coordinator/backend_client.hpp"
#include "coordinator/events.hpp"
#include "logging/log.hpp"
#include "net/proxy_tunnel.hpp"
#include "net/tls.hpp"
#include "net/url.hpp"

namespace zelbra::coordinator {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::coordinator";
// Errors come back as the first element of a tuple instead of being thrown, so each step can word
// its own failure.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

// Whole seconds are shown as seconds, anything else in milliseconds: 15000 ms gives "15s", 1500 ms
// gives "1500ms".
std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("{}s", limit.count() / 1000);
  return fmt::format("{}ms", limit.count());
}

std::int64_t whole_seconds(Clock::duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// Beast's stream reports its own expired deadline with this code.
bool is_timeout(const boost::system::error_code& ec) { return ec == beast::error::timeout; }

// The ways a peer can drop the connection without a closing handshake: plain end of stream, or TLS
// cut off without its shutdown message. The reader treats them as an abnormal close, not as a
// receive error.
bool is_stream_end(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == beast::http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

// How one attempt ended.
struct AttemptEnd {
  bool connected = false;
  std::uint16_t close_code = 0;  // when connected
  std::string error;             // when not
};

// Only the kind of a time-out matters: the caller words it with the limit.
Failure timed_out() { return fail(ErrorKind::TimedOut, "timeout"); }

// A stuck system lookup cannot be interrupted on the resolver thread, so the attempt
// stops waiting for it at the deadline instead; a late answer lands in the shared
// state and is dropped.
asio::awaitable<Result<tcp::resolver::results_type>> resolve_until(const NameLookup& lookup, std::string host,
                                                                   std::string port, Clock::time_point deadline) {
  // Shared by the waiting coroutine and the lookup's callback, so it outlives whichever of the two
  // finishes first. The timer has two jobs: its expiry is the deadline, and cancelling it is the
  // signal that the answer is there.
  struct Pending {
    Pending(asio::any_io_executor executor, Clock::time_point deadline) : wake(executor, deadline) {}
    asio::steady_timer wake;
    std::optional<std::pair<boost::system::error_code, tcp::resolver::results_type>> answer;
  };
  auto executor = co_await asio::this_coro::executor;
  auto pending = std::make_shared<Pending>(executor, deadline);
  // The answer is stored before the timer is cancelled, so the woken coroutine finds it in place.
  LookupDone done = [pending](boost::system::error_code ec, tcp::resolver::results_type results) {
    pending->answer.emplace(ec, std::move(results));
    pending->wake.cancel();
  };
  if (lookup) {
    lookup(executor, host, port, std::move(done));
  } else {
    system_lookup(executor, host, port, std::move(done));
  }
  boost::system::error_code wait_ec;
  // A lookup may call back before it returns. Its cancel() then finds no wait to end, and waiting
  // anyway would sit out the whole time limit, so a ready answer skips the wait.
  if (!pending->answer) co_await pending->wake.async_wait(asio::redirect_error(asio::use_awaitable, wait_ec));
  // The answer is looked at before the wait's error, because a successful lookup also ends the
  // wait with an error, that of the cancelled timer.
  if (pending->answer) {
    auto& [ec, results] = *pending->answer;
    if (ec) co_return fail(ec.message());
    co_return std::move(results);
  }
  if (wait_ec) co_return fail(ErrorKind::Cancelled, wait_ec.message());  // the attempt was aborted
  co_return timed_out();
}

// Takes the stream from name lookup to a finished WebSocket handshake: TCP connect, the proxy's
// tunnel if there is one, TLS if the stream has it, then the upgrade. A time-out at any of these
// steps is returned as timed_out(), so the caller can name the whole limit.
template <class Ws>
asio::awaitable<Result<void>> open(Ws& ws, const net::Endpoint& endpoint, const std::optional<net::ProxyServer>& proxy,
                                   std::chrono::milliseconds limit, const NameLookup& lookup) {
  // One deadline from the name lookup to the end of the WebSocket handshake, the
  // proxy's tunnel included.
  const auto deadline = Clock::now() + limit;
  auto& tcp_layer = beast::get_lowest_layer(ws);
  // Through a proxy only the proxy's name is looked up here; the proxy finds the target.
  const std::string& host = proxy ? proxy->host : endpoint.host;
  const std::uint16_t port = proxy ? proxy->port : endpoint.port;
  // Put before lookup and connect errors so that they point at the proxy; empty on a direct route.
  const std::string hop = proxy ? fmt::format("proxy {}: ", proxy->origin) : std::string();
  auto results = co_await resolve_until(lookup, host, std::to_string(port), deadline);
  if (!results) {
    // Time-outs and aborts keep their kind and text, since callers test the kind. Only an ordinary
    // lookup failure through a proxy gets the prefix.
    if (!proxy || results.kind() != ErrorKind::Other) co_return results.failure();
    co_return fail(hop + results.error());
  }
  // Set once on the lowest layer, this deadline also covers the tunnel, TLS and WebSocket steps,
  // as their reads and writes pass through it.
  tcp_layer.expires_at(deadline);
  auto [cec, connected_to] = co_await tcp_layer.async_connect(*results, kUseTuple);
  if (cec) co_return is_timeout(cec) ? timed_out() : fail(hop + cec.message());
  (void)connected_to;
  if (proxy) {
    auto tunnel = co_await net::open_tunnel(tcp_layer, endpoint, *proxy);
    if (!tunnel) co_return tunnel.kind() == ErrorKind::TimedOut ? timed_out() : tunnel.failure();
  }
  // Compiled only for the TLS stream; the plain stream's next layer is the TCP stream itself and
  // has no TLS handle.
  if constexpr (!std::is_same_v<typename Ws::next_layer_type, beast::tcp_stream>) {
    auto& tls = ws.next_layer();
    const auto server_name = endpoint.server_name();
    // The server name is part of the client's first TLS message, so it has to be set before the
    // handshake. An endpoint without one skips this.
    if (server_name && SSL_set_tlsext_host_name(tls.native_handle(), server_name->c_str()) != 1) {
      co_return fail("could not set the TLS server name");
    }
    boost::system::error_code ec;
    // The certificate is matched against the target's host even when the TCP connection goes to a
    // proxy.
    tls.set_verify_callback(net::PeerNameCheck(endpoint.host, endpoint.address.has_value()), ec);
    if (ec) co_return fail(ec.message());
    auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kUseTuple);
    if (hec) co_return is_timeout(hec) ? timed_out() : fail(fmt::format("TLS handshake failed: {}", hec.message()));
  }
  auto [wec] = co_await ws.async_handshake(endpoint.host_header, endpoint.resource, kUseTuple);
  if (wec) co_return is_timeout(wec) ? timed_out() : fail(wec.message());
  // From here on our own pings and silence check watch the connection.
  tcp_layer.expires_never();
  co_return Result<void>{};
}

}  // namespace

void system_lookup(asio::any_io_executor executor, const std::string& host, const std::string& port,
                   LookupDone done) {
  // The resolver lives until its answer.
  auto resolver = std::make_shared<tcp::resolver>(executor);
  resolver->async_resolve(host, port,
                          [resolver, done = std::move(done)](boost::system::error_code ec,
                                                             tcp::resolver::results_type results) {
                            done(ec, std::move(results));
                          });
}

// Shortens the token for log lines: "…?token=abcdefghijkl&deviceId=7" becomes
// "…?token=abcdefgh…&deviceId=7". An address without "token=" comes back unchanged.
std::string redact_token_in_url(std::string_view url) {
  constexpr std::string_view kKey = "token=";
  const auto at = url.find(kKey);
  if (at == std::string_view::npos) return std::string(url);
  const auto value_start = at + kKey.size();
  // With no further parameter find() gives npos, and the minimum turns that into the end of the
  // address.
  const auto value_end = std::min(url.find('&', value_start), url.size());
  const std::string_view value = url.substr(value_start, value_end - value_start);
  return fmt::format("{}{}…{}", url.substr(0, value_start), value.substr(0, std::min<std::size_t>(8, value.size())),
                     url.substr(value_end));
}

// The loop's steps, with access to the client's state.
struct ConnectionLoop {
  // The loop owns a share of its client, so the client stays alive while the loop runs, even after
  // the slot has let go of it.
  std::shared_ptr<CoordinatorClient> client;
  // One policy serves the whole run, carrying its state from one attempt to the next.
  ReconnectPolicy policy;
  // When the last frame of any kind arrived; written while reading, compared by the pinger.
  Clock::time_point last_frame;

  template <class Event>
  void emit(const Event& event) const {
    // Events are optional: without a sink they are dropped.
    if (client->deps_.events) client->deps_.events->emit(event);
  }

  // Serves one open connection until it ends; returns the close code.
  template <class Ws>
  asio::awaitable<std::uint16_t> serve(Ws& ws) {
    // Set by the pinger before it closes the socket, so the reader can tell the read error this
    // causes from a real one.
    bool leaving = false;
    asio::steady_timer ping_timer(ws.get_executor());
    // Pings, pongs and closes do not surface as messages from async_read. Without this callback a
    // quiet channel that answers our pings would still count as silent.
    ws.control_callback([this](websocket::frame_type, beast::string_view) { last_frame = Clock::now(); });

    // Named before awaiting: g++ 12 mishandles temporaries inside co_await.
    auto reader = read_loop(*this, ws, leaving, ping_timer);
    auto pinger = ping_loop(*this, ws, leaving, ping_timer);
    // The first loop to finish decides the result, and the other is cancelled. The operator waits
    // for both to end, which is why they may hold references to `leaving` and `ping_timer`.
    auto both = std::move(pinger) || std::move(reader);
    auto first = co_await std::move(both);
    // Index 0 is the pinger and index 1 the reader, in the order they were joined above.
    co_return first.index() == 0 ? std::get<0>(first) : std::get<1>(first);
  }

  // Reads frames until the connection ends. Beast answers pings with pongs by itself.
  template <class Ws>
  static asio::awaitable<std::uint16_t> read_loop(ConnectionLoop& self, Ws& ws, bool& leaving,
                                                  asio::steady_timer& ping_timer) {
      beast::flat_buffer buffer;
      // The message handler is a plain call and cannot await a write, so its replies are collected
      // here and sent once it has returned.
      std::vector<std::string> outgoing;
      MessageSinks sinks{
          .events = self.client->deps_.events.get(),
          .send_text = [&outgoing](std::string_view text) -> Result<void> {
            outgoing.emplace_back(text);
            return {};
          },
      };
      for (;;) {
        auto [ec, size] = co_await ws.async_read(buffer, kUseTuple);
        (void)size;
        if (ec) {
          // Wakes the pinger at once instead of leaving it asleep until its next beat.
          ping_timer.cancel();
          if (leaving) co_return kCloseDead;
          // The server's Close may have been read before the connection failed (a server
          // that resets its socket right after closing): its code is what counts.
          if (const auto code = static_cast<std::uint16_t>(ws.reason().code); code != 0) co_return code;
          // Reached when the peer closed without giving a code, as the line above returns any code
          // that was received.
          if (ec == websocket::error::closed) co_return kCloseAbnormal;
          if (is_stream_end(ec)) co_return kCloseAbnormal;
          if (ec == websocket::error::message_too_big) {
            // Beast has failed the connection with 1009; the loop connects again.
            log::warn(kTarget, "coordinator: wiadomosc push ponad limit — zamykam kanal",
                      {log::field("limit_bytes", std::to_string(kMaxPushMessageBytes))});
            co_return kCloseTooBig;
          }
          log::warn(kTarget, "WSS recv error", {log::field("err", ec.message())});
          co_return kCloseReceiveError;
        }
        // Counted before the type check, so a binary frame is ignored as content but still proves
        // the channel alive.
        self.last_frame = Clock::now();
        if (!ws.got_text()) {
          log::warn(kTarget, "unexpected binary frame");
          // async_read appends to the buffer, so an unread frame left here would become the start
          // of the next message.
          buffer.consume(buffer.size());
          continue;
        }
        const std::string text = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        auto handled = handle_text_message(text, self.client->sessions_, sinks);
        // A message that cannot be handled is logged and dropped; the channel stays open for the
        // next one.
        if (!handled) {
          log::warn(kTarget, "failed to handle WSS message", {log::field("err", handled.error())});
        }
        // Taking the list out leaves it empty for the next message. The replies are awaited one by
        // one because a Beast stream allows a single write at a time; a ping from the other loop
        // may overlap with it.
        for (auto& message : std::exchange(outgoing, {})) {
          ws.text(true);
          auto [wec, written] = co_await ws.async_write(asio::buffer(message), kUseTuple);
          (void)written;
          // A failed write does not end the loop here; that is left to the next read's error.
          if (wec) {
            log::warn(kTarget, "failed to handle WSS message",
                      {log::field("err", fmt::format("send pong failed: {}", wec.message()))});
          }
        }
      }
  }

  // Pings on a fixed beat and declares the channel dead after a silence. Not re-armed
  // by incoming traffic.
  template <class Ws>
  static asio::awaitable<std::uint16_t> ping_loop(ConnectionLoop& self, Ws& ws, bool& leaving,
                                                  asio::steady_timer& ping_timer) {
      const auto& settings = self.client->settings_;
      for (;;) {
        // The beat starts anew after each ping has been sent, and silence is checked only when it
        // fires. With a beat of 20 s and a limit of 50 s, a channel silent since 0 s passes at
        // about 20 s and 40 s and is closed at about 60 s.
        ping_timer.expires_after(settings.ping_interval);
        auto [ec] = co_await ping_timer.async_wait(kUseTuple);
        if (ec) {
          // The reader finished first, or the loop is being aborted: make sure the read ends too.
          leaving = true;
          boost::system::error_code ignored;
          beast::get_lowest_layer(ws).socket().close(ignored);
          // This code goes unused: if the reader finished first its result wins, and after an
          // abort run() returns before looking at the code.
          co_return 0;
        }
        const auto silent = Clock::now() - self.last_frame;
        if (silent >= settings.dead_after) {
          log::warn(kTarget, "coordinator: brak ramek — uznaję kanał za martwy, łączę od nowa",
                    {log::field("silent_s", std::to_string(whole_seconds(silent)))});
          // The flag goes up before the socket closes, because the close is what makes the pending
          // read fail.
          leaving = true;
          boost::system::error_code ignored;
          beast::get_lowest_layer(ws).socket().close(ignored);
          co_return kCloseDead;
        }
        // Any answering pong arrives through the reader and its control callback; this call only
        // waits for the ping to be written.
        auto [pec] = co_await ws.async_ping({}, kUseTuple);
        if (pec) {
          log::warn(kTarget, "coordinator: wysłanie Ping nieudane", {log::field("err", pec.message())});
          leaving = true;
          boost::system::error_code ignored;
          beast::get_lowest_layer(ws).socket().close(ignored);
          co_return kCloseReceiveError;
        }
      }
  }

  template <class Ws>
  asio::awaitable<AttemptEnd> connect_and_serve(Ws& ws, const net::Endpoint& endpoint,
                                                const std::optional<net::ProxyServer>& proxy) {
    const auto limit = client->settings_.connect_timeout;
    // Failures come back as text in AttemptEnd with `connected` false, which run() reports without
    // consulting the reconnect policy's close rules.
    auto opened = co_await open(ws, endpoint, proxy, limit, client->settings_.lookup);
    if (!opened) {
      if (opened.kind() == ErrorKind::TimedOut) {
        co_return AttemptEnd{.error = fmt::format("WSS connect timeout po {}", describe_limit(limit))};
      }
      co_return AttemptEnd{.error = fmt::format("WSS connect failed: {}", opened.error())};
    }
    // Has to be set before the first read: a larger message then fails that read with
    // message_too_big, which the reader turns into kCloseTooBig.
    ws.read_message_max(kMaxPushMessageBytes);
    log::info(kTarget, "coordinator connected");
    emit(Connected{});
    // Restarts the silence count for this connection; the old value may date from a previous
    // channel and would make the pinger give up on its first beat.
    last_frame = Clock::now();
    const std::uint16_t code = co_await serve(ws);
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws).socket().close(ignored);
    co_return AttemptEnd{.connected = true, .close_code = code};
  }

  // Makes one connection attempt and, if it succeeds, serves the channel to its end. The token is
  // asked for anew each time, so an attempt after a forced refresh does not reuse a string kept
  // from the previous one.
  asio::awaitable<AttemptEnd> attempt() {
    auto token = co_await client->deps_.auth->get_access_token();
    if (!token) co_return AttemptEnd{.error = token.error()};
    // The token is percent-encoded so that characters such as "&" or "+" cannot change the query;
    // the device id is written as its plain text.
    const std::string url = fmt::format("{}?token={}&deviceId={}", client->ws_base_url_, net::percent_encode(*token),
                                        client->device_id_.to_string());
    log::info(kTarget, "coordinator connecting", {log::field("url_redacted", redact_token_in_url(url))});
    auto endpoint = net::parse_endpoint(url, net::UrlFamily::WebSocket);
    if (!endpoint) co_return AttemptEnd{.error = fmt::format("WSS connect failed: {}", endpoint.error())};
    // The route has two layers: a failed result ends the attempt, while a successful one holds
    // either a proxy or nothing, meaning a direct connection.
    auto route = client->settings_.proxy.route(*endpoint);
    if (!route) co_return AttemptEnd{.error = fmt::format("WSS connect failed: {}", route.error())};

    auto executor = co_await asio::this_coro::executor;
    if (!endpoint->tls) {
      websocket::stream<beast::tcp_stream> ws(executor);
      co_return co_await connect_and_serve(ws, *endpoint, *route);
    }
    // A context given in the settings is preferred; otherwise the system one is fetched for this
    // attempt. The pointer is declared before the stream and so outlives it.
    auto tls = client->settings_.tls ? Result<std::shared_ptr<net::ClientTls>>(client->settings_.tls)
                                     : net::ClientTls::system();
    if (!tls) co_return AttemptEnd{.error = fmt::format("WSS connect failed: {}", tls.error())};
    // Asio's own TLS stream: Beast's ssl_stream wrapper does not compile with clang 16
    // (its teardown hooks turn ambiguous) and is deprecated upstream.
    websocket::stream<ssl::stream<beast::tcp_stream>> ws(executor, (*tls)->context());
    co_return co_await connect_and_serve(ws, *endpoint, *route);
  }

  // What happens after a connection ended. False: the loop ends.
  asio::awaitable<bool> after_close(std::uint16_t code, Clock::duration uptime) {
    log::warn(kTarget, "coordinator: kanał push ZAMKNIĘTY",
              {log::field("close_code", std::to_string(code)), log::field("uptime_s", std::to_string(whole_seconds(uptime)))});
    // The policy is told first, because the handling of a rejected token below depends on its
    // decision. The uptime is counted from the start of the attempt, so it includes the time spent
    // connecting.
    auto decision = policy.on_closed(code, std::chrono::duration_cast<std::chrono::milliseconds>(uptime));
    emit(Disconnected{code});
    switch (code) {
      case kCloseNormal:
        log::info(kTarget, "1000: zamknięcie normalne — i tak łączę się ponownie");
        break;
      case kCloseTokenRejected:
        // The policy chooses between refreshing the token now and merely slowing the retries.
        // Neither branch ends the loop.
        if (decision.force_refresh) {
          log::warn(kTarget, "4401: token odrzucony, wymuszam odswiezenie");
          auto refreshed = co_await client->deps_.auth->force_refresh();
          // A failed refresh is only logged; the next attempt asks for a token again and meets any
          // lasting problem there.
          if (refreshed) {
            log::info(kTarget, "4401: token odswiezony");
          } else {
            log::warn(kTarget, "4401: odswiezenie nieudane", {log::field("e", refreshed.error())});
          }
        } else {
          log::warn(kTarget, "4401 ponownie — odświeżenie nie pomaga, zwalniam ponawianie",
                    {log::field("prób", std::to_string(decision.rejections)),
                     log::field("retry_in_s", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                                 policy.backoff())
                                                                 .count()))});
          // Asking for a new sign-in does not stop the retries: the loop goes on until it is
          // aborted or a later close ends it.
          if (decision.ask_for_sign_in) {
            log::error(kTarget, "4401 uporczywe — proszę o ponowne logowanie");
            emit(auth::ReauthRequired{"token_rejected"});
          }
        }
        break;
      case kCloseDeviceRevoked: {
        log::error(kTarget, "4403: urządzenie niesparowane lub odwołane");
        // The lambda copies the store and state pointers, so the blocking job does not reach into
        // the loop object.
        auto clear = [store = client->deps_.store, state = client->deps_.device_id] {
          return store->clear_device_id(*state);
        };
        (void)co_await run_blocking(*client->deps_.blocking, std::move(clear));
        // Sent after the clearing has been awaited, so a listener that reacts to it does not race
        // with that job. The job's result does not change what follows.
        emit(auth::ReauthRequired{"device_revoked"});
        log::error(kTarget, "coordinator: kończę pętlę — wymagane ponowne logowanie",
                   {log::field("close_code", std::to_string(code))});
        co_return false;
      }
      // Other codes, among them the local ones for silence and receive errors, need no special
      // step and lead to a retry.
      default:
        break;
    }
    co_return true;
  }

  // Shows backoff() in whole seconds, so 1500 ms is logged as 1, then sleeps for the delay that
  // take_delay() makes of the jitter. Without a jitter source the value 0.0 is used.
  asio::awaitable<void> wait_before_retry() {
    log::info(kTarget, "coordinator: ponowna próba połączenia",
              {log::field("retry_in_s",
                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(policy.backoff()).count()))});
    const auto delay = policy.take_delay(client->settings_.jitter ? client->settings_.jitter() : 0.0);
    // The hook hears the exact delay before the wait begins.
    if (client->settings_.on_retry_wait) client->settings_.on_retry_wait(delay);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);  // throws when the loop is aborted
  }

  // Repeats attempt, evaluation and wait until an abort or a revoked device ends it. It is static
  // and takes the shared pointer by value, so the coroutine's own frame keeps the client alive.
  static asio::awaitable<void> run(std::shared_ptr<CoordinatorClient> client) {
    ConnectionLoop loop{.client = std::move(client), .policy = ReconnectPolicy(), .last_frame = Clock::now()};
    // Done after the client has been moved into the loop, because the settings are read through
    // loop.client.
    loop.policy = ReconnectPolicy(loop.client->settings_.reconnect);
    for (;;) {
      // Taken before the token is fetched; after_close() gets the time since then as the uptime.
      const auto attempt_start = Clock::now();
      AttemptEnd end = co_await loop.attempt();
      // Aborted by a sign-out: nothing more is logged or emitted.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      if (end.connected) {
        // False means the device was revoked, and the loop ends without waiting or retrying.
        // ensure_running() can start a new one later.
        if (!co_await loop.after_close(end.close_code, Clock::now() - attempt_start)) co_return;
      } else {
        log::warn(kTarget, "coordinator: połączenie nieudane", {log::field("err", end.error)});
        // Disconnected carries the error text here and the close code in after_close(), so
        // listeners hear about failed attempts as well as ended channels.
        loop.emit(Disconnected{end.error});
      }
      co_await loop.wait_before_retry();
    }
  }
};

// Only stores its parts. The loop needs shared_from_this(), which does not work inside a
// constructor, so it is started by ensure_running().
CoordinatorClient::CoordinatorClient(asio::any_io_executor executor, std::string ws_base_url, auth::Uuid device_id,
                                     PushChannelDeps deps, PushChannelSettings settings)
    : executor_(executor),
      ws_base_url_(std::move(ws_base_url)),
      device_id_(device_id),
      deps_(std::move(deps)),
      settings_(std::move(settings)),
      loop_(executor, std::string(kTarget)) {}

CoordinatorClient::~CoordinatorClient() = default;

// Starts the loop unless one is running. The mutex makes the check and the start one step, so two
// callers at once cannot start two loops. The client must be owned by a shared_ptr.
void CoordinatorClient::ensure_running() {
  std::lock_guard lock(loop_mutex_);
  if (loop_.running() > 0) return;
  // The flag serves the log alone: it tells a restart from the first start.
  if (loop_started_) log::info(kTarget, "coordinator: poprzednia pętla zakończona — wznawiam kanał push");
  loop_started_ = true;
  loop_.spawn("coordinator connection loop", ConnectionLoop::run(shared_from_this()));
}

void CoordinatorClient::abort() { loop_.cancel_all(); }

bool CoordinatorClient::loop_running() const { return loop_.running() > 0; }

CoordinatorSlot::CoordinatorSlot(asio::any_io_executor executor, config::EnvLookup env, PushChannelDeps deps,
                                 PushChannelSettings settings)
    : executor_(executor), env_(std::move(env)), deps_(std::move(deps)), settings_(std::move(settings)) {}

// Makes sure a channel runs for this device id; repeating the call with the same id keeps the
// existing client. The lock is shared with stop() and client(), so none of them sees a half-made
// change.
asio::awaitable<void> CoordinatorSlot::start(auth::Uuid device_id) {
  auto guard = co_await lock_.lock();
  // A fresh pairing (after a 4403) brings a new id: a client still holding the revoked
  // one would be refused again, and its next 4403 would erase the new id.
  if (client_ && client_->device_id() != device_id) {
    log::info(kTarget, "coordinator: nowy identyfikator urzadzenia — nowy klient kanalu push");
    // Dropping the pointer would not be enough: the loop holds its own share of the client and has
    // to be aborted.
    std::exchange(client_, nullptr)->abort();
  }
  if (!client_) {
    // The back end's address is read here, once per client, so a changed setting applies from the
    // next client on. The dependencies and settings stay in the slot for building later clients.
    client_ = std::make_shared<CoordinatorClient>(executor_, push_channel_url(backend_base_url(env_)), device_id, deps_,
                                                  settings_);
  }
  // Also called for a client that was already there, which brings back a loop that has ended.
  client_->ensure_running();
}

asio::awaitable<void> CoordinatorSlot::stop() {
  auto guard = co_await lock_.lock();
  // Emptying the slot makes the next start() build a new client, even for the same device id. With
  // no client there is nothing to do.
  if (auto client = std::exchange(client_, nullptr)) client->abort();
}

// Gives null before the first start() and after stop(). The caller's share keeps the client alive
// but does not protect its loop from being aborted.
asio::awaitable<std::shared_ptr<CoordinatorClient>> CoordinatorSlot::client() {
  auto guard = co_await lock_.lock();
  co_return client_;
}

}  // namespace zelbra::coordinator
