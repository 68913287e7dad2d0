/*
 * Sends HTTP/1.1 requests over plain TCP or TLS, directly or through a proxy, with a new
 * connection for each. The public calls lead to `perform`, where `prepare` checks the request and
 * turns it into a Beast message before any connection is opened. An `Exchange` then resolves,
 * connects, tunnels and does the TLS handshake where needed, writes the request and reads the
 * answer, all on its own strand. The timers, the caller's cancellation and the I/O coroutine all
 * report through `stop`, which sets `finished_`; the coroutine tests that flag after a wait before
 * it goes on.
 */
#include "net/http_client.hpp"
#include "net/proxy_tunnel.hpp"
#include "net/tls.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <exception>
#include <string_view>
#include <system_error>

#include "config/build_info.hpp"
#include "util/text.hpp"

namespace zelbra::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace detail {

// Shared by the client and the exchanges it starts, so a request in flight keeps its options and
// TLS context alive even when the client object is gone.
struct HttpClientState {
  asio::any_io_executor executor;
  HttpClientOptions options;  // its TLS context is always set
};

}  // namespace detail

namespace {

using detail::HttpClientState;
using RequestMessage = http::request<http::string_body>;

// Room for the large cookie and policy headers some servers send; the body has its own cap.
constexpr std::uint32_t kResponseHeaderLimit = 64 * 1024;

std::string user_agent() { return fmt::format("zelbra-desktop/{}", build::version()); }

std::string describe_duration(std::chrono::milliseconds d) {
  const auto ms = d.count();
  // Seconds are used just for whole ones: 15000 gives "15 s", while 1500 stays "1500 ms".
  if (ms >= 1000 && ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
  return fmt::format("{} ms", ms);
}


// Ignores letter case, so a caller's "content-type" keeps the default "Content-Type" from being
// added beside it.
bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (beast::iequals(n, name)) return true;
  }
  return false;
}

// RFC 9110 token characters: what a method or a header name may consist of.
bool is_token(std::string_view s) {
  // The loop below would accept an empty string, so it is refused here.
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Headers the client owns: letting callers set them would let the framing of the
// request disagree with what is actually sent, or hand a login to a proxy.
bool is_reserved_header(std::string_view name) {
  for (std::string_view reserved :
       {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Proxy-Authorization"}) {
    if (beast::iequals(name, reserved)) return true;
  }
  return false;
}

// What `prepare` hands to `Exchange`: a checked message with its route and limits settled. The
// exchange moves the parts out.
struct Prepared {
  Endpoint target;
  std::optional<ProxyServer> proxy;  // where the connection goes instead of the target
  HttpLimits limits;
  RequestMessage message;
  bool binary_body = false;
  std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_progress;
};

// Applied to the client's defaults at creation and again per request, because a request may bring
// its own limits. A missing connect time-out is accepted; the overall one then bounds the connect
// as well.
Result<void> check_limits(const HttpLimits& limits) {
  if (limits.timeout.count() <= 0) return fail("HTTP timeout must be positive");
  if (limits.connect_timeout && limits.connect_timeout->count() <= 0) {
    return fail("HTTP connect timeout must be positive");
  }
  return {};
}

Result<Prepared> prepare(HttpRequest request, const HttpClientOptions& options) {
  auto target = parse_endpoint(request.url, UrlFamily::Http);
  if (!target) return target.failure();
  // The request's limits replace the client's as a whole. A request that sets its own `timeout`
  // but no connect time-out does not pick up the client's connect time-out.
  const HttpLimits limits =
      request.limits.value_or(HttpLimits{.timeout = options.timeout, .connect_timeout = options.connect_timeout});
  if (auto usable = check_limits(limits); !usable) return usable.failure();
  if (!is_token(request.method)) return fail("invalid HTTP method");
  for (const auto& [name, value] : request.headers) {
    // Checked before the name is quoted in the errors below, so those texts can hold token
    // characters only. The search set for the value is given its length, 3, because a plain
    // literal would end at its NUL.
    if (!is_token(name)) return fail("invalid HTTP header name");
    // A line break would end the header early and let the rest pose as new headers.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // Names the header but not its value, which may be a credential.
      return fail(fmt::format("header \"{}\" contains CR, LF or NUL", name));
    }
    if (is_reserved_header(name)) {
      return fail(fmt::format("header \"{}\" is set by the HTTP client", name));
    }
  }

  // The route is needed before the message is built: both the form of the request target and the
  // proxy login depend on it.
  auto route = options.proxy.route(*target);
  if (!route) return route.failure();

  Prepared out{std::move(target).value(), std::move(route).value(), limits, {}};
  RequestMessage& m = out.message;
  m.version(11);
  m.method_string(request.method);
  // Plain HTTP through a proxy is asked of the proxy in absolute form, the standard
  // way (RFC 9112, 3.2.2); only https needs a tunnel.
  const bool absolute_form = out.proxy && !out.target.tls;
  m.target(absolute_form ? "http://" + out.target.host_header + out.target.resource : out.target.resource);
  m.set(http::field::host, out.target.host_header);
  // An https request travels through the tunnel to the target itself, so the proxy login must not
  // be put into this message; `open_tunnel` receives the proxy separately.
  if (absolute_form && !out.proxy->authorization.empty()) {
    m.set(http::field::proxy_authorization, out.proxy->authorization);
  }
  if (!has_header(request.headers, "User-Agent")) m.set(http::field::user_agent, user_agent());
  // `insert` keeps repeated names as separate fields, where `set` would replace the earlier value.
  for (const auto& [name, value] : request.headers) m.insert(name, value);
  // Matches the one-request-per-connection design: the server is told not to keep the connection
  // open for another request.
  m.set(http::field::connection, "close");
  const auto verb = m.method();
  // POST, PUT and PATCH declare a length even when the body is empty, giving "Content-Length: 0";
  // other methods declare one just when they have a body. The size has to be read before the body
  // is moved out below.
  if (!request.body.empty() || verb == http::verb::post || verb == http::verb::put ||
      verb == http::verb::patch) {
    m.content_length(request.body.size());
  }
  m.body() = std::move(request.body);
  out.binary_body = request.binary_body;
  out.on_progress = std::move(request.on_progress);
  return out;
}


// The waiting caller, type-erased so the exchange can hand it its result later.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void complete(Result<HttpResponse> result) = 0;
};

// Resumes the caller on the handler's associated executor, or on the client's when the handler has
// none, and not on the exchange's strand.
template <class Handler>
class CompletionFor final : public Completion {
 public:
  CompletionFor(Handler handler, const asio::any_io_executor& fallback)
      : handler_(std::move(handler)),
        work_(asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler_, fallback)),
                           asio::execution::outstanding_work.tracked)) {}

  void complete(Result<HttpResponse> result) override {
    // Always posted, never run inline, so the caller resumes outside the exchange's code.
    auto ex = std::move(work_);
    // The posted function owns both handler and result, so this object may be destroyed as soon as
    // `complete` returns. `ex` holds the tracked work until the post is queued.
    asio::post(ex, [handler = std::move(handler_), result = std::move(result)]() mutable {
      // Must come before the handler runs: the resumed coroutine may install a cancellation
      // handler for its next operation, and a late signal must not reach this finished exchange.
      asio::get_associated_cancellation_slot(handler).clear();
      std::move(handler)(std::move(result));
    });
  }

 private:
  Handler handler_;
  asio::any_io_executor work_;  // keeps the caller's executor from running out of work
};

// One request on one connection. Everything runs on a strand; the result is
// delivered exactly once, by whichever comes first: the answer, an error, the
// deadline or the caller's cancellation. Time-outs and cancellation close the socket,
// so the I/O in flight ends at once; a DNS look-up that cannot be interrupted
// finishes in the background and its result is dropped.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  // Members are initialised in declaration order, so `proxy_` has to stay declared before `via_`,
  // and `strand_` before the resolver, socket and timers built on it.
  Exchange(std::shared_ptr<HttpClientState> client, Prepared prepared)
      : client_(std::move(client)),
        target_(std::move(prepared.target)),
        proxy_(std::move(prepared.proxy)),
        via_(proxy_ ? " through proxy " + proxy_->origin : std::string()),
        limits_(prepared.limits),
        request_(std::move(prepared.message)),
        binary_body_(prepared.binary_body),
        on_progress_(std::move(prepared.on_progress)),
        strand_(asio::make_strand(client_->executor)),
        resolver_(strand_),
        socket_(strand_),
        deadline_(strand_),
        connect_timer_(strand_) {}

  template <class Handler>
  void start(Handler handler) {
    // Taken before the handler is moved into the completion on the next line.
    auto slot = asio::get_associated_cancellation_slot(handler);
    completion_ = std::make_unique<CompletionFor<Handler>>(std::move(handler), client_->executor);
    if (slot.is_connected()) {
      // Holds a weak pointer because the exchange owns the handler whose slot this is; a shared
      // one could keep both alive through each other.
      slot.assign([weak = weak_from_this(), strand = strand_](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        // The signal may be emitted outside the strand, while `stop` touches the socket and
        // `finished_`, so the work is posted there.
        asio::post(strand, [weak] {
          if (auto self = weak.lock()) self->stop(fail(ErrorKind::Cancelled, "request cancelled"));
        });
      });
    }
    // The shared pointer in the posted function carries the exchange until `begin` runs; the
    // initiation in `perform` gives up its own when it returns.
    asio::post(strand_, [self = shared_from_this()] { self->begin(); });
  }

 private:
  void begin() {
    // A cancellation posted to the strand earlier may already have delivered the result.
    if (finished_) return;
    const auto timeout = limits_.timeout;
    // One deadline for the whole exchange: look-up, connect, tunnel, handshake, writing and
    // reading the body.
    deadline_.expires_after(timeout);
    deadline_.async_wait([weak = weak_from_this(), timeout](boost::system::error_code ec) {
      // `ec` is set when `stop` cancelled the timer. If the timer had already expired by then,
      // this handler still runs without an error, and `finished_` keeps `stop` from delivering
      // twice.
      if (ec) return;
      if (auto self = weak.lock()) {
        self->stop(fail(ErrorKind::TimedOut, fmt::format("request timed out after {}", describe_duration(timeout))));
      }
    });
    // The coroutine works on `this`, and the timers hold weak pointers, so the shared pointer in
    // this completion handler is what keeps the exchange alive until `run` ends.
    asio::co_spawn(strand_, run(), [self = shared_from_this()](std::exception_ptr error) {
      // An exception that leaves the coroutine, one thrown by the progress callback included,
      // becomes an error result; otherwise the caller would wait until the deadline.
      if (error) {
        self->stop(fail(fmt::format("request to {} failed unexpectedly", self->target_.origin)));
      }
    });
  }

  // Delivers the result (once) and tears the connection down.
  void stop(Result<HttpResponse> result) {
    // A later call skips the delivery and merely repeats the teardown, whose errors are ignored.
    if (!finished_) {
      finished_ = true;
      deadline_.cancel();
      connect_timer_.cancel();
      // Moved out so that the exchange lets go of the caller's handler once the result is posted.
      auto completion = std::move(completion_);
      completion->complete(std::move(result));
    }
    boost::system::error_code ignored;
    resolver_.cancel();
    // Makes a pending connect, read, write or handshake complete with an error; the coroutine then
    // wakes, sees `finished_` and returns.
    socket_.close(ignored);
  }

  void stop_with(std::string_view what, const boost::system::error_code& ec) {
    stop(fail(fmt::format("{} {}{}: {}", what, target_.origin, via_, ec.message())));
  }

  // The host the TCP connection goes to: the proxy when there is one (which then looks
  // the target's name up itself), else the target.
  std::string hop_name() const { return proxy_ ? "proxy " + proxy_->origin : target_.origin; }

  asio::awaitable<void> run() {
    // A cancellation may have been queued ahead of this coroutine's first step.
    if (finished_) co_return;
    // References to members, so they stay valid across the waits below.
    const std::string& host = proxy_ ? proxy_->host : target_.host;
    const auto& address = proxy_ ? proxy_->address : target_.address;
    const std::uint16_t port = proxy_ ? proxy_->port : target_.port;
    std::vector<tcp::endpoint> endpoints;
    // An endpoint that already carries an address needs no look-up and gives a single entry.
    if (address) {
      endpoints.emplace_back(*address, port);
    } else {
      const std::string service = std::to_string(port);
      auto [ec, results] = co_await resolver_.async_resolve(
          host, service, tcp::resolver::numeric_service,
          asio::as_tuple(asio::use_awaitable));
      // Going on after a time-out or cancellation would be wrong even with a good look-up result:
      // `async_connect` would open again the socket that `stop` has closed.
      if (finished_) co_return;
      if (ec) co_return stop(fail(fmt::format("could not resolve {}: {}", hop_name(), ec.message())));
      for (const auto& entry : results) endpoints.push_back(entry.endpoint());
      if (endpoints.empty()) {
        co_return stop(fail(fmt::format("could not resolve {}", hop_name())));
      }
    }

    if (!co_await connect(endpoints)) co_return;

    // Plain HTTP needs nothing more, with or without a proxy, since `prepare` already chose the
    // matching request target.
    if (!target_.tls) co_return co_await transfer(socket_);

    if (proxy_) {
      // Runs on the bare socket, before TLS wraps it: the handshake that follows is with the
      // target, through the tunnel.
      auto tunnel = co_await open_tunnel(socket_, target_, *proxy_);
      if (finished_) co_return;
      if (!tunnel) co_return stop(tunnel.failure());
    }

    tls_.emplace(socket_, client_->options.tls->context());
    SSL* ssl_handle = tls_->native_handle();
    const auto server_name = target_.server_name();
    // The name travels in the client's first handshake message, so it must be set before
    // `async_handshake`. Where `server_name` yields nothing, no name is sent.
    if (server_name && SSL_set_tlsext_host_name(ssl_handle, server_name->c_str()) != 1) {
      co_return stop(fail(fmt::format("could not set the TLS server name for {}", target_.origin)));
    }
    boost::system::error_code ec;
    // A client that does not ask for peer verification would complete the handshake with any
    // certificate.
    tls_->set_verify_mode(ssl::verify_peer, ec);
    if (!ec) {
      // Given the target's host even behind a proxy, so the certificate has to match the server
      // the caller named and not the hop.
      tls_->set_verify_callback(PeerNameCheck(target_.host, target_.address.has_value()), ec);
    }
    if (ec) co_return stop_with("could not set up TLS for", ec);

    auto [hec] = co_await tls_->async_handshake(ssl::stream_base::client,
                                                asio::as_tuple(asio::use_awaitable));
    if (finished_) co_return;
    if (hec) {
      // The handshake error says little about a rejected certificate; OpenSSL's verify result
      // holds the cause, such as an expired one, and is preferred when it is not OK.
      const long verify = SSL_get_verify_result(ssl_handle);
      const std::string reason = verify != X509_V_OK
                                     ? fmt::format("certificate verify failed: {}",
                                                   X509_verify_cert_error_string(verify))
                                     : hec.message();
      co_return stop(fail(fmt::format("TLS handshake with {}{} failed: {}", target_.origin, via_, reason)));
    }
    co_await transfer(*tls_);
  }

  // Tries each address in turn; the connect time-out covers them all together.
  asio::awaitable<bool> connect(const std::vector<tcp::endpoint>& endpoints) {
    // Runs beside the overall deadline, and whichever expires first decides the error. The name
    // look-up is already over, so it does not count here.
    if (const auto limit = limits_.connect_timeout) {
      connect_timer_.expires_after(*limit);
      connect_timer_.async_wait([weak = weak_from_this(), limit](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) {
          self->stop(fail(ErrorKind::TimedOut, fmt::format("connect timed out after {}", describe_duration(*limit))));
        }
      });
    }
    boost::system::error_code last;
    for (const auto& endpoint : endpoints) {
      boost::system::error_code ignored;
      // A closed socket is opened by `async_connect` with the endpoint's own protocol, so an IPv4
      // address can follow an IPv6 one that failed.
      socket_.close(ignored);
      auto [ec] = co_await socket_.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
      if (finished_) co_return false;
      if (!ec) {
        // Left running, this timer would end a healthy exchange during the handshake or the
        // transfer.
        connect_timer_.cancel();
        co_return true;
      }
      last = ec;
    }
    // Reports the error of the last address tried. `run` passes at least one endpoint, so `last`
    // has been set by now.
    stop(fail(fmt::format("could not connect to {}: {}", hop_name(), last.message())));
    co_return false;
  }

  // Shared by the bare socket and the TLS stream. The connection, and for TLS the handshake, must
  // be complete before the call.
  template <class Stream>
  asio::awaitable<void> transfer(Stream& stream) {
    auto [wec, written] =
        co_await http::async_write(stream, request_, asio::as_tuple(asio::use_awaitable));
    if (finished_) co_return;
    if (wec) co_return stop_with("could not send the request to", wec);

    // Has to outlive the separate reads below: it keeps bytes that arrived but are not parsed yet,
    // such as the start of a body received together with the headers.
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(kResponseHeaderLimit);
    // The parser refuses a declared length over the cap up front and stops a chunked
    // or unframed body at the cap, so no more than the cap is ever held.
    parser.body_limit(static_cast<std::uint64_t>(client_->options.max_body_bytes));
    // The answer to HEAD may declare a length although no body follows; without this the parser
    // would wait for bytes that do not come.
    if (request_.method() == http::verb::head) parser.skip(true);

    boost::system::error_code rec;
    if (!on_progress_) {
      auto [ec, read] =
          co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      rec = ec;
    } else {
      // Piece by piece, so the caller can follow a long download.
      auto [ec, read] =
          co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      rec = ec;
      std::uint64_t reported = 0;
      // A response without a body is done after its header, so the loop is then skipped and no
      // progress is reported.
      while (!rec && !finished_ && !parser.is_done()) {
        auto [pec, piece] =
            co_await http::async_read_some(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        rec = pec;
        if (finished_ || rec) break;
        // Counts body bytes as parsed, without chunk framing. With a declared length of 10, pieces
        // of 4 and 6 bytes report (4, 10) and then (10, 10).
        const std::uint64_t received = parser.get().body().size();
        if (received != reported) {
          reported = received;
          std::optional<std::uint64_t> total;
          // `total` stays empty when the response declares no length, as with a chunked body.
          if (auto length = parser.content_length()) total = *length;
          // Runs on the exchange's strand: while it works, neither the reading nor the time-outs
          // and cancellation of this request proceed.
          on_progress_(received, total);
        }
      }
    }
    if (finished_) co_return;
    // Handled apart from other read errors so that the text can state the cap.
    if (rec == http::error::body_limit) {
      co_return stop(
          fail(fmt::format("response body exceeds {} bytes", client_->options.max_body_bytes)));
    }
    // Beast reports this when the peer closes before the first byte of an answer; a close part-way
    // through gives a different error, handled below.
    if (rec == http::error::end_of_stream) {
      co_return stop(fail(fmt::format(
          "could not read the response from {}{}: the connection closed without an answer",
          target_.origin, via_)));
    }
    if (rec) co_return stop_with("could not read the response from", rec);

    auto message = parser.release();
    HttpResponse response;
    // Any status counts as a delivered answer here: 404 and 500 are not failures of the `Result`,
    // and a redirect is returned as it came, not followed.
    response.status = message.result_int();
    for (const auto& field : message) {
      // Repeated headers, such as several "Set-Cookie" lines, remain separate entries.
      response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Unless the request asked for a binary body, the bytes go through a lossy UTF-8 conversion
    // and may differ from what the server sent.
    response.body = binary_body_ ? std::move(message.body()) : text::to_utf8_lossy(message.body());
    stop(std::move(response));
  }

  std::shared_ptr<HttpClientState> client_;
  Endpoint target_;
  std::optional<ProxyServer> proxy_;
  std::string via_;  // " through proxy http://host:port", or empty
  HttpLimits limits_;
  RequestMessage request_;
  bool binary_body_;
  std::function<void(std::uint64_t, std::optional<std::uint64_t>)> on_progress_;
  // The resolver, socket and timers complete here, so `finished_` and `completion_` need no lock.
  asio::strand<asio::any_io_executor> strand_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  // Refers to `socket_`, so it must be declared after it to be destroyed first. Stays empty for
  // plain HTTP.
  std::optional<ssl::stream<tcp::socket&>> tls_;
  asio::steady_timer deadline_;
  asio::steady_timer connect_timer_;
  // Set by `start` and null once `stop` has delivered, which is why `stop` tests `finished_`
  // before using it.
  std::unique_ptr<Completion> completion_;
  // Set by the first `stop` and not cleared again. Code added to the coroutine must test it after
  // a wait before touching the socket.
  bool finished_ = false;
};

asio::awaitable<Result<HttpResponse>> perform(std::shared_ptr<HttpClientState> client,
                                              HttpRequest request) {
  // A request that fails its checks is answered here, with no exchange created.
  auto prepared = prepare(std::move(request), client->options);
  if (!prepared) co_return prepared.failure();

  // Starting an operation on an already cancelled coroutine would throw; answer instead.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_return fail(ErrorKind::Cancelled, "request cancelled");
  }

  // The initiation hands the exchange over instead of keeping a reference: this frame
  // waits on the exchange, so holding it here too would make a cycle that outlives a
  // shut-down io_context. It is a named variable because g++ 12 may destroy a lambda
  // temporary inside a co_await expression twice.
  auto exchange = std::make_shared<Exchange>(std::move(client), std::move(prepared).value());
  auto initiation = [exchange = std::move(exchange)](auto handler) mutable {
    const std::shared_ptr<Exchange> owner = std::move(exchange);
    owner->start(std::move(handler));
  };
  using Signature = void(Result<HttpResponse>);
  // Suspends this coroutine until `CompletionFor` posts the handler with the result.
  auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      std::move(initiation), asio::use_awaitable);
  co_return result;
}

}  // namespace

bool HttpResponse::is_success() const { return status >= 200 && status <= 299; }

std::string status_text(unsigned status) {
  // The registered reason phrases (413 and 422 in their long-established wording);
  // anything else is shown as its bare number.
  static constexpr std::pair<unsigned, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    // 404 gives "404 Not Found"; a code outside the table, such as 599, falls through to "599".
    if (code == status) return fmt::format("{} {}", code, reason);
  }
  return std::to_string(status);
}

Result<std::shared_ptr<HttpClient>> HttpClient::create(asio::any_io_executor ex,
                                                       HttpClientOptions options) {
  // Unusable defaults are reported at creation and not first by a request that relies on them.
  if (auto usable = check_limits({options.timeout, options.connect_timeout}); !usable) return usable.failure();
  // A TLS context passed in by the caller wins, and `extra_ca_file` is then not read.
  if (!options.tls) {
    auto tls = options.extra_ca_file ? ClientTls::with_extra_ca(*options.extra_ca_file) : ClientTls::system();
    if (!tls) return tls.failure();
    options.tls = std::move(tls).value();
  }
  auto state = std::make_shared<HttpClientState>(HttpClientState{std::move(ex), std::move(options)});
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(state)));
}

HttpClient::HttpClient(std::shared_ptr<detail::HttpClientState> state) : state_(std::move(state)) {}

HttpClient::~HttpClient() = default;

// Not a coroutine itself: `state_` is copied into the frame of `perform` during this call, so the
// returned awaitable does not depend on the client staying alive.
asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  return perform(state_, std::move(request));
}

asio::awaitable<Result<HttpResponse>> HttpClient::get(std::string url, Headers headers) {
  return send(HttpRequest{"GET", std::move(url), std::move(headers), {}});
}

asio::awaitable<Result<HttpResponse>> HttpClient::post_form(std::string url, Headers form,
                                                            Headers headers) {
  // A content type given by the caller is kept, and the default fills in just when there is none.
  if (!has_header(headers, "Content-Type")) {
    headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  }
  return send(HttpRequest{"POST", std::move(url), std::move(headers), form_encode(form)});
}

asio::awaitable<Result<HttpResponse>> HttpClient::post_json(std::string url,
                                                            const boost::json::value& body,
                                                            Headers headers) {
  if (!has_header(headers, "Content-Type")) {
    headers.emplace_back("Content-Type", "application/json");
  }
  // Serialised during the call and not when the result is awaited, so the referenced `body` need
  // not outlive this function.
  std::string text = boost::json::serialize(body);
  return send(HttpRequest{"POST", std::move(url), std::move(headers), std::move(text)});
}

}  // namespace zelbra::net
