// The browser sign-in (authorization code with PKCE, S256): the flow parameters, the
// authorization URL, the rules for the one-shot loopback listener that receives the
// redirect, and the listener itself. Everything except the listener is a pure function
// so the rules can be tested without sockets.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zelbra::auth::pkce {

inline constexpr std::string_view kCallbackPath = "/zelbra-desktop/callback";
inline constexpr std::string_view kScope = "openid profile email offline_access";
inline constexpr std::size_t kVerifierLength = 64;
// The request line is all the listener reads; anything longer is not a callback.
inline constexpr std::size_t kMaxRequestLine = 8192;
// A connection that sends no request line within this time is dropped, so a silent
// probe (or a browser's idle preconnect) cannot hold the one-at-a-time listener.
inline constexpr std::chrono::milliseconds kConnectionTimeout{10000};

inline constexpr std::string_view kSuccessMessage =
    "Zalogowano. Możesz zamknąć tę kartę i wrócić do zelbra Desktop.";
inline constexpr std::string_view kFailureMessage = "Logowanie nie powiodło się.";

// 64 characters drawn uniformly from the unreserved set, from the OS-seeded CSPRNG.
Result<std::string> make_verifier();
// SHA-256 of the verifier, base64url without padding (43 characters).
std::string challenge_for(std::string_view verifier);
// 32 random bytes, base64url without padding (43 characters).
Result<std::string> make_state();
// URL-safe base64 without padding.
std::string base64url(std::string_view bytes);

// "http://127.0.0.1:{port}/zelbra-desktop/callback"
std::string redirect_uri(std::uint16_t port);

struct AuthorizationRequest {
  std::string base_url;
  std::string realm;
  std::string client_id;
  std::string redirect_uri;
  std::string challenge;
  std::string state;
};
// The provider's authorization page with the seven query parameters in order.
// Fails with "auth endpoint must be valid URL".
Result<std::string> authorization_url(const AuthorizationRequest& request);

// The parts of the callback query the flow looks at; the last occurrence of a key wins.
struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};
CallbackQuery decode_callback_query(std::string_view query);

// "OK", "Bad Request", "Not Found", "Method Not Allowed", otherwise "Error".
std::string_view reason_phrase(unsigned status);
std::string html_page(std::string_view message);
// Complete answers: status line, headers, empty line, body.
std::string plain_response(unsigned status, std::string_view body);
std::string html_response(unsigned status, std::string_view message);

// What one request line does to the attempt.
enum class CallbackStep {
  keep_waiting,   // not the callback: answer and wait for the next connection
  code_received,  // the callback: `value` is the code
  failed,         // the attempt ends: `value` is the flow's error text
};
struct CallbackDecision {
  CallbackStep step = CallbackStep::keep_waiting;
  std::string response;  // written in full before the connection is shut down
  std::string value;
};
// `line` is the request line as read (a trailing CR LF is allowed).
CallbackDecision handle_request_line(std::string_view line, std::string_view expected_state);

// The loopback listener on 127.0.0.1 and a port the OS picks, serving one connection
// at a time. The port is released when the wait ends, whatever its outcome.
class CallbackListener {
 public:
  // Fails with "failed to bind loopback listener".
  static Result<std::unique_ptr<CallbackListener>> bind(boost::asio::any_io_executor ex);
  ~CallbackListener();
  CallbackListener(const CallbackListener&) = delete;
  CallbackListener& operator=(const CallbackListener&) = delete;

  std::uint16_t port() const { return port_; }

  // Answers requests until the callback brings a code (returned), the attempt fails,
  // or `deadline` passes ("timeout waiting for OAuth callback").
  boost::asio::awaitable<Result<std::string>> wait_for_code(
      std::string expected_state, std::chrono::steady_clock::time_point deadline,
      std::chrono::milliseconds connection_timeout = kConnectionTimeout);

 private:
  struct Impl;
  CallbackListener(std::unique_ptr<Impl> impl, std::uint16_t port);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_;
};

}  // namespace zelbra::auth::pkce
