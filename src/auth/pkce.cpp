/*
 * Signs a user in through the system browser with the OAuth authorization code flow and PKCE.
 * login_with_pkce draws a verifier and a state, binds a loopback listener, puts its port, the
 * challenge and the state into the authorization URL and opens that. The listener serves one
 * connection at a time until a request brings the code, a failure ends the attempt or the deadline
 * passes. The code and the verifier are then exchanged for tokens, the user is fetched and the
 * session is established. Request parsing and page building use no sockets.
 */
#include "auth/pkce.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <variant>
#include <vector>

#include "auth/auth_service.hpp"
#include "logging/log.hpp"
#include "net/http_client.hpp"
#include "util/text.hpp"

// GCC 12 takes Asio's frame allocator (aligned_alloc paired with the frame's own
// operator delete) for a mismatch when it inlines a coroutine's frame allocation.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace zelbra::auth {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::auth::pkce";

// Takes the oldest entry off this thread's OpenSSL error queue, so a second call would report the
// next one. A long text is cut to the buffer and stays NUL-terminated.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

// RAND_bytes takes an int, so size must fit in one; the callers here ask for 96 and 32 bytes. Only
// a return of 1 is success, and after a failure the buffer must not be used.
Result<void> random_bytes(unsigned char* out, std::size_t size) {
  if (RAND_bytes(out, static_cast<int>(size)) != 1) {
    return fail(fmt::format("failed to generate random bytes: {}", openssl_error()));
  }
  return {};
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Runs of white space act as one separator and leave no empty parts, so a line's closing CR LF
// falls away: "GET /x HTTP/1.1\r\n" gives three parts. The parts are views into the line and last
// only as long as its text.
std::vector<std::string_view> split_whitespace(std::string_view line) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) parts.push_back(line.substr(start, i - start));
  }
  return parts;
}

// Folds A to Z only, so the result does not depend on the locale.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, "%XX" a byte; a "%" without two hex digits stays as
// it is. Bytes that are not UTF-8 become U+FFFD so the values are always valid text.
std::string form_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      // The decoded byte is not looked at again, so "%2B" gives a plus sign and not a space. For
      // "%41" this is 4 * 16 + 1 = 65, the letter A.
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return text::to_utf8_lossy(out);
}

// The first `count` characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t end = 0;
  std::size_t seen = 0;
  while (end < text.size() && seen < count) {
    // Steps over the lead byte, and the inner loop then over its continuation bytes (10xxxxxx), so
    // the cut never falls inside a character.
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    ++seen;
  }
  return std::string(text.substr(0, end));
}

}  // namespace

namespace pkce {

std::string base64url(std::string_view bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock adds. For 32 bytes that is 4 * 11 + 1 = 45; the encoder returns 44, and
  // dropping the single "=" leaves 43.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so this cuts it off before the padding is stripped.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // The URL-safe alphabet differs from the standard one in these two characters only.
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

Result<std::string> make_verifier() {
  static constexpr std::string_view kUnreserved =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  static_assert(kUnreserved.size() == 66);
  // Bytes at or above the largest multiple of 66 are thrown away, so every
  // character is equally likely.
  constexpr unsigned kAcceptBelow = 256 - 256 % kUnreserved.size();
  std::string verifier;
  verifier.reserve(kVerifierLength);
  std::array<unsigned char, 96> pool{};
  // 256 % 66 is 58, so bytes from 198 up are rejected and each character is left with exactly
  // three byte values: 1, 67 and 133 all give "B". How many bytes survive varies, so the pool is
  // refilled until the verifier is full.
  while (verifier.size() < kVerifierLength) {
    if (auto got = random_bytes(pool.data(), pool.size()); !got) return fail(got.error());
    for (unsigned char b : pool) {
      if (b >= kAcceptBelow) continue;
      verifier.push_back(kUnreserved[b % kUnreserved.size()]);
      if (verifier.size() == kVerifierLength) break;
    }
  }
  // The verifier can be worked out from these bytes. A plain memset of a buffer that is not read
  // again may be optimised away; this call is not.
  OPENSSL_cleanse(pool.data(), pool.size());
  return verifier;
}

// The S256 method: the hash covers the verifier's characters as sent, and the raw digest is
// encoded, not its hex form. The 32 bytes give 43 characters. It has to agree with the
// code_challenge_method that authorization_url names.
std::string challenge_for(std::string_view verifier) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 over a memory buffer cannot fail short of memory exhaustion.
  EVP_Digest(verifier.data(), verifier.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

// 256 random bits as 43 characters. The base64url alphabet has no "+" or "%", so form decoding in
// the callback gives the value back unchanged for the comparison.
Result<std::string> make_state() {
  std::array<unsigned char, 32> bytes{};
  if (auto got = random_bytes(bytes.data(), bytes.size()); !got) return fail(got.error());
  std::string state = base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return state;
}

// Uses the numeric address, which matches the IPv4 loopback socket that bind opens; a host name
// could resolve to IPv6. The path is the one that handle_request_line accepts.
std::string redirect_uri(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}{}", port, kCallbackPath); }

Result<std::string> authorization_url(const AuthorizationRequest& request) {
  const std::string endpoint =
      fmt::format("{}/realms/{}/protocol/openid-connect/auth", request.base_url, request.realm);
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) return fail("auth endpoint must be valid URL");
  // The parse result is only a view into endpoint; this makes an owned copy that can be changed.
  boost::urls::url url(*parsed);
  std::string query = net::form_encode({
      {"response_type", "code"},
      {"client_id", request.client_id},
      {"redirect_uri", request.redirect_uri},
      {"scope", std::string(kScope)},
      {"code_challenge", request.challenge},
      {"code_challenge_method", "S256"},
      {"state", request.state},
  });
  // A query already in the configured URL is kept; ours follows it.
  if (url.has_query() && !url.encoded_query().empty()) query = std::string(url.encoded_query()) + "&" + query;
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

// Picks out three keys and ignores the rest. A repeated key keeps its last value. A key without
// "=" is present with an empty value, which differs from a missing key: "code&state=x" sets code
// to an empty string.
CallbackQuery decode_callback_query(std::string_view query) {
  CallbackQuery out;
  std::size_t start = 0;
  // start ends up one past the end after the last piece, which stops the loop. An empty query
  // makes one pass with an empty piece and sets nothing.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    // Splitting comes before decoding, so an encoded "&" or "=" inside a value cannot break it up.
    // Without "=" the whole piece is the key.
    const std::string key = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    if (key == "code") {
      out.code = std::move(value);
    } else if (key == "state") {
      out.state = std::move(value);
    } else if (key == "error") {
      out.error = std::move(value);
    }
  }
  return out;
}

// Names the statuses sent in this namespace; another one still gives a well-formed status line.
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Error";
  }
}

// The doubled braces in the style rules are fmt's way of writing one literal brace; the only
// placeholder is the one in the paragraph. No HTML escaping is done, so the message must be fixed
// text.
std::string html_page(std::string_view message) {
  // Only the message changes; both messages are fixed texts, so they go in as they are.
  return fmt::format(
      "<!doctype html>\n"
      "<html lang=\"pl\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<title>zelbra Desktop</title>\n"
      "<style>\n"
      "body{{font-family:-apple-system,BlinkMacSystemFont,\"Segoe UI\",Roboto,\"Helvetica Neue\",Arial,sans-serif;"
      "display:flex;align-items:center;justify-content:center;height:100vh;margin:0;"
      "background:#18181b;color:#fafafa}}\n"
      ".card{{background:#27272a;padding:32px 40px;border-radius:12px;max-width:480px}}\n"
      "h1{{margin:0 0 12px;font-size:20px}}\n"
      "p{{margin:0;color:#a1a1aa}}\n"
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<div class=\"card\">\n"
      "<h1>zelbra Desktop</h1>\n"
      "<p>{}</p>\n"
      "</div>\n"
      "</body>\n"
      "</html>\n",
      message);
}

namespace {
// The callback URL carries the authorization code: the browser must neither keep the
// page nor send that URL on as a referrer from it.
std::string response(unsigned status, std::string_view content_type, std::string_view body) {
  // Content-Length counts bytes, as size() does, so text outside ASCII is measured correctly. One
  // connection carries one request, hence "Connection: close".
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\nConnection: close\r\n\r\n{}",
      status, reason_phrase(status), content_type, body.size(), body);
}
}  // namespace

std::string plain_response(unsigned status, std::string_view body) {
  return response(status, "text/plain; charset=utf-8", body);
}

std::string html_response(unsigned status, std::string_view message) {
  return response(status, "text/html; charset=utf-8", html_page(message));
}

// Decides what one request means for the sign-in, and returns the answer to send with it. Requests
// that are not the callback, such as a browser's call for /favicon.ico, are answered and leave the
// wait going. The value holds the code on success, the error text on failure and nothing
// otherwise.
CallbackDecision handle_request_line(std::string_view line, std::string_view expected_state) {
  using Step = CallbackStep;
  const auto parts = split_whitespace(line);
  // An empty line has no parts and lands here too, so a client that connects and closes without
  // sending anything does not end the wait.
  if (parts.size() < 2 || !equals_ascii_nocase(parts[0], "GET")) {
    return {Step::keep_waiting, plain_response(405, "Method Not Allowed"), {}};
  }
  // parse_uri wants an absolute URI while the request line carries only the path and query, so a
  // fixed origin goes in front. The parsed url is a view into this string, which must outlive it.
  const std::string full = fmt::format("http://127.0.0.1{}", parts[1]);
  auto url = boost::urls::parse_uri(full);
  if (!url) return {Step::keep_waiting, plain_response(400, "Bad Request"), {}};
  // The path is compared as sent, without decoding, so a percent-encoded spelling of it gets the
  // 404.
  if (url->encoded_path() != kCallbackPath) return {Step::keep_waiting, plain_response(404, "Not Found"), {}};

  CallbackQuery query = decode_callback_query(url->has_query() ? std::string_view(url->encoded_query()) : "");
  // Comes before the check for a code: a refusal normally carries none, and would otherwise be
  // answered as incomplete while the wait went on.
  if (query.error) {
    return {Step::failed, html_response(400, kFailureMessage),
            fmt::format("OAuth provider returned error: {}", *query.error)};
  }
  if (!query.code || !query.state) return {Step::keep_waiting, plain_response(400, "Missing code/state"), {}};
  // A state other than the one sent with the authorization URL means the answer belongs to another
  // attempt. Its code is not passed on, and this attempt ends.
  if (*query.state != expected_state) {
    return {Step::failed, plain_response(400, "Bad state"), "OAuth state mismatch (CSRF guard)"};
  }
  return {Step::code_received, html_response(200, kSuccessMessage), std::move(*query.code)};
}

// --- the listener ----------------------------------------------------------------

struct CallbackListener::Impl {
  explicit Impl(asio::any_io_executor ex) : acceptor(std::move(ex)) {}
  tcp::acceptor acceptor;
};

CallbackListener::CallbackListener(std::unique_ptr<Impl> impl, std::uint16_t port)
    : impl_(std::move(impl)), port_(port) {}

// Defined here and not in the class, because unique_ptr can delete an Impl only where that type is
// complete.
CallbackListener::~CallbackListener() = default;

// Port 0 lets the system choose a free port, which is read back for the redirect URI. The loopback
// address keeps other machines out. Each step runs only while ec is clear, so the first error is
// the one reported. Once this returns, the system queues incoming connections even before the
// first accept.
Result<std::unique_ptr<CallbackListener>> CallbackListener::bind(asio::any_io_executor ex) {
  auto impl = std::make_unique<Impl>(std::move(ex));
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  boost::system::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  std::uint16_t port = 0;
  if (!ec) port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return fail(fmt::format("failed to bind loopback listener: {}", ec.message()));
  return std::unique_ptr<CallbackListener>(new CallbackListener(std::move(impl), port));
}

namespace {

// How long a finished connection may take to close its side after our answer.
constexpr std::chrono::milliseconds kLingerLimit{1000};

// Sends our FIN, then reads and drops whatever the client still sends (the request
// headers we never read) until it closes. Closing with unread input would reset the
// connection, and a reset can make the browser drop the page it was just sent.
asio::awaitable<void> close_gracefully(tcp::socket& socket, std::chrono::milliseconds limit) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Set once and not renewed for each read, so a client that keeps sending cannot stretch the
  // limit.
  timer.expires_after(limit);
  std::array<char, 1024> sink{};
  for (;;) {
    // The || operator waits for the first branch that succeeds, and a thrown error does not count
    // as one. as_tuple hands errors back as values, so a closed connection ends the wait at once
    // and not only when the timer fires.
    auto read = co_await (socket.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable)) ||
                          timer.async_wait(asio::use_awaitable));
    // Index 1 means that the limit was reached; an error code in the read's result is the client's
    // close or a broken connection.
    if (read.index() == 1 || std::get<0>(std::get<0>(read))) break;
  }
  socket.close(ignored);
}

// One connection: read the request line, answer it, close. No value: the client sent
// no line in time and was dropped; that never ends the attempt.
asio::awaitable<Result<std::optional<CallbackDecision>>> serve_connection(tcp::socket socket,
                                                                          const std::string& expected_state,
                                                                          std::chrono::milliseconds timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // One expiry covers both reading the line and sending the answer, so a slow request leaves less
  // time for the response.
  timer.expires_after(timeout);

  std::string buffer;
  // The dynamic buffer's upper limit bounds what a client can make us store; reaching it without a
  // line feed ends the read with not_found.
  auto read = co_await (asio::async_read_until(socket, asio::dynamic_buffer(buffer, kMaxRequestLine), '\n',
                                               asio::as_tuple(asio::use_awaitable)) ||
                        timer.async_wait(asio::use_awaitable));
  if (read.index() == 1) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return std::optional<CallbackDecision>{};
  }
  const auto [ec, length] = std::get<0>(read);

  CallbackDecision decision;
  if (!ec) {
    // The read may have gone past the line into the headers; length counts up to and including the
    // line feed, so only the line is handed on.
    decision = handle_request_line(std::string_view(buffer).substr(0, length), expected_state);
  } else if (ec == asio::error::eof) {
    // The client closed before a line feed: what it sent is the whole line.
    decision = handle_request_line(buffer, expected_state);
  } else if (ec == asio::error::not_found) {
    // 8 KiB without a line feed: no callback looks like that.
    decision = {CallbackStep::keep_waiting, plain_response(400, "Bad Request"), {}};
  } else {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return fail(fmt::format("failed to read HTTP request line: {}", ec.message()));
  }

  // A client that does not take the answer is its own problem; the outcome stands.
  co_await (asio::async_write(socket, asio::buffer(decision.response), asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::use_awaitable));
  // The closing phase has a timer of its own, never longer than the connection's timeout: 5 s
  // would give 1 s here, and 200 ms would stay 200 ms.
  co_await close_gracefully(socket, std::min(timeout, kLingerLimit));
  co_return std::optional<CallbackDecision>(std::move(decision));
}

// Takes connections strictly one after another, so a silent client holds up the next one until its
// timeout ends. The state is taken by value because the coroutine must own it across suspensions;
// serve_connection can then borrow it by reference.
asio::awaitable<Result<std::string>> serve(tcp::acceptor& acceptor, std::string expected_state,
                                           std::chrono::milliseconds connection_timeout) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(fmt::format("failed to accept loopback connection: {}", ec.message()));
    auto served = co_await serve_connection(std::move(socket), expected_state, connection_timeout);
    if (!served) co_return fail(served.error());
    // Dropped for sending no line in time; the next connection gets its turn.
    if (!served->has_value()) continue;
    CallbackDecision& decision = **served;
    switch (decision.step) {
      case CallbackStep::keep_waiting:
        continue;
      case CallbackStep::code_received:
        co_return std::move(decision.value);
      case CallbackStep::failed:
        co_return fail(std::move(decision.value));
    }
  }
}

}  // namespace

// Can be used once: the acceptor is closed on the way out, whatever the outcome. The deadline is a
// fixed point in time, so it covers all connections together, while connection_timeout applies to
// each.
asio::awaitable<Result<std::string>> CallbackListener::wait_for_code(std::string expected_state,
                                                                     std::chrono::steady_clock::time_point deadline,
                                                                     std::chrono::milliseconds connection_timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_at(deadline);
  // Whichever ends first cancels the other, including a connection being served.
  auto outcome = co_await (serve(impl_->acceptor, std::move(expected_state), connection_timeout) ||
                           timer.async_wait(asio::use_awaitable));
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
  // Index 1 is the timer's branch; otherwise the result of serve, code or error, is passed on as
  // it stands.
  if (outcome.index() == 1) co_return fail("timeout waiting for OAuth callback");
  co_return std::get<0>(std::move(outcome));
}

}  // namespace pkce

// Runs the sign-in from start to end, and a failing step ends it with that step's error. The
// verifier and the state are made afresh for each call, so attempts do not share them.
asio::awaitable<Result<AuthUser>> AuthService::login_with_pkce(BrowserLauncher open_browser,
                                                               std::chrono::seconds deadline) {
  auto verifier = pkce::make_verifier();
  if (!verifier) co_return fail(verifier.error());
  auto state = pkce::make_state();
  if (!state) co_return fail(state.error());
  const std::string challenge = pkce::challenge_for(*verifier);

  // Must come before the URL is built, since the redirect URI needs the port, and before the
  // browser opens, so that a quick callback finds the socket already listening.
  auto listener = pkce::CallbackListener::bind(co_await asio::this_coro::executor);
  if (!listener) co_return fail(listener.error());
  const std::string redirect = pkce::redirect_uri((*listener)->port());

  auto url = pkce::authorization_url({settings_.base_url, settings_.realm, settings_.client_id, redirect, challenge,
                                      *state});
  if (!url) co_return fail(url.error());
  log::info(kTarget, "starting PKCE flow", {log::field("redirect_uri", redirect)});

  // Fixed before the browser is launched, so a slow launch uses up part of the waiting time.
  const auto wait_until = std::chrono::steady_clock::now() + deadline;
  log::info(kTarget, "opening system browser for PKCE");
  // An empty launcher is turned into an ordinary error here; calling an empty std::function would
  // throw.
  if (auto opened = open_browser ? open_browser(*url) : Result<void>(fail("no browser launcher")); !opened) {
    co_return fail(fmt::format("failed to open system browser: {}", opened.error()));
  }

  auto code = co_await (*listener)->wait_for_code(std::move(*state), wait_until);
  // Frees the listener now, since the token requests that follow have no use for it.
  listener->reset();
  if (!code) co_return fail(code.error());
  log::debug(kTarget, "received OAuth callback", {log::field("code_prefix", first_chars(*code, 8))});

  // The redirect must be the same string that went into the authorization URL, because OAuth has
  // the server compare the two. The verifier is sent only now; until this point just its hash has
  // left the process.
  auto tokens = co_await exchange_code(std::move(*code), redirect, std::move(*verifier));
  if (!tokens) co_return fail(tokens.error());
  // Checked before the user is fetched, so a response without a refresh token never reaches
  // establish_session.
  if (!tokens->refresh_token) co_return fail("token response missing refresh_token");

  auto user = co_await fetch_user(tokens->access_token);
  if (!user) co_return fail(user.error());

  // The tokens are moved away here, so fetch_user has to use the access token first. The user is
  // still needed for the log line and the result, and is moved only at the return.
  auto established = co_await establish_session(std::move(*tokens), *user);
  if (!established) co_return fail(established.error());

  log::info(kTarget, "PKCE flow complete", {log::field("user", user->preferred_username)});
  co_return std::move(*user);
}

}  // namespace zelbra::auth
