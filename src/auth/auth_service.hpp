// The one object that knows whether a user is signed in: it holds the token set in
// memory, hands out access tokens with at least a minute left (refreshing them once
// for all callers), builds the user record from userinfo, restores a session from
// the stored refresh token and signs out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "auth/identity_store.hpp"
#include "events/event_bus.hpp"
#include "net/http_client.hpp"
#include "platform/opener.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "util/result.hpp"

namespace zelbra {
class EventBus;
}

namespace zelbra::auth {

struct IdentitySettings {
  std::string base_url;   // VITE_KEYCLOAK_URL, endpoint paths appended directly
  std::string realm;      // VITE_KEYCLOAK_REALM
  std::string client_id;  // VITE_KEYCLOAK_CLIENT_ID
  // "{base}/realms/{realm}/protocol/openid-connect/{name}"
  std::string endpoint(std::string_view name) const;
};

struct TokenResponse {
  std::string access_token;
  std::uint64_t expires_in = 0;
  std::optional<std::string> refresh_token;
};

struct TenantMembership {
  std::optional<std::string> tid;
  std::optional<std::string> sub;
};

struct UserInfo {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> name;
  std::optional<std::string> preferred_username;
  std::optional<std::string> tenant_id;
  std::vector<std::string> roles;  // realm_access.roles
  std::vector<TenantMembership> tenant_memberships;
};

struct AuthUser {
  std::string id;
  std::string name;
  std::string email;
  std::string tenant_id;
  std::vector<std::string> roles;
  std::string preferred_username;
  std::optional<std::string> subdomain;
};

// Keys in the order the pages expect: id, name, email, tenantId, roles,
// preferredUsername, subdomain.
boost::json::value to_json(const AuthUser& user);

struct AuthSession {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;  // seconds since the epoch
  std::optional<std::string> user_name;
};

// Strict readers of the identity server's answers (unknown keys ignored).
Result<TokenResponse> parse_token_response(std::string_view body);
Result<UserInfo> parse_user_info(std::string_view body);
// The user record, with the subdomain chosen from the tenant memberships (logs the
// WARN when there is none).
AuthUser to_auth_user(const UserInfo& info);

// Whole seconds since the Unix epoch; fails with "system clock before UNIX_EPOCH".
Result<std::uint64_t> seconds_since_epoch(std::chrono::system_clock::time_point at);

// The refresh endpoint said the refresh token is no good any more.
struct Rejected {
  std::string detail;  // "{status}: {body cut to 256 bytes}"
};
using RefreshOutcome = std::variant<TokenResponse, Rejected, Failure>;

// How the service reaches the rest of the application.
struct AuthServiceHooks {
  // Where a session that expired is announced (ReauthRequired); none: not announced.
  std::shared_ptr<EventBus> events;
  // Shows, un-minimises and focuses the main window.
  std::function<void()> bring_main_window_forward;
  // Seconds since the epoch; tests move time. Unset: the system clock.
  std::function<Result<std::uint64_t>()> now_seconds;
};

// Opens the authorization URL in the user's browser (tests drive a headless one).
using BrowserLauncher = std::function<Result<void>(const std::string& url)>;

class AuthService : public std::enable_shared_from_this<AuthService> {
 public:
  AuthService(IdentitySettings settings, std::shared_ptr<net::HttpClient> http, std::shared_ptr<IdentityStore> store,
              BlockingPool& blocking, AuthServiceHooks hooks);

  const IdentitySettings& settings() const { return settings_; }

  boost::asio::awaitable<Result<std::string>> get_access_token();
  // Refreshes now, whatever the access token's age (the back end rejected it), under the
  // same refresh lock and with the same handling of a rejected refresh token.
  boost::asio::awaitable<Result<std::string>> force_refresh();
  boost::asio::awaitable<bool> is_signed_in();
  boost::asio::awaitable<Result<AuthUser>> current_user();
  boost::asio::awaitable<RefreshOutcome> refresh(std::string refresh_token);
  // Ok(true): session restored; Ok(false): nothing stored for the user.
  boost::asio::awaitable<Result<bool>> restore_session(std::string user_name);
  boost::asio::awaitable<Result<void>> logout();
  boost::asio::awaitable<Result<AuthUser>> login_with_pkce(BrowserLauncher open_browser,
                                                           std::chrono::seconds deadline = std::chrono::seconds(300));

  // Pieces of the interactive sign-in, each one step of it.
  // POSTs the authorization code to the token endpoint.
  boost::asio::awaitable<Result<TokenResponse>> exchange_code(std::string code, std::string redirect_uri,
                                                              std::string verifier);
  // GETs userinfo with this access token and maps it.
  boost::asio::awaitable<Result<AuthUser>> fetch_user(std::string access_token);
  // Saves the refresh token and last user, then installs the session.
  boost::asio::awaitable<Result<void>> establish_session(TokenResponse tokens, const AuthUser& user);

  bool signed_in_for_tests();

 private:
  // The rejected token tells whose session ends: a newer sign-in is left alone.
  boost::asio::awaitable<void> session_expired(std::string detail, std::optional<std::string> user_name,
                                               std::string rejected_refresh_token);
  // The access token when it has more than a minute left, none when it is due.
  boost::asio::awaitable<Result<std::optional<std::string>>> fresh_access_token();
  boost::asio::awaitable<Result<std::string>> refresh_under_lock(bool force);
  boost::asio::awaitable<bool> session_holds(const std::string& refresh_token);
  boost::asio::awaitable<Result<void>> install_new_session(TokenResponse tokens, std::string user_name,
                                                           std::string_view last_user_warning);
  Result<std::uint64_t> now() const;

  IdentitySettings settings_;
  std::shared_ptr<net::HttpClient> http_;
  std::shared_ptr<IdentityStore> store_;
  BlockingPool& blocking_;
  AuthServiceHooks hooks_;
  AsyncMutex session_lock_;
  AsyncMutex refresh_lock_;
  std::optional<AuthSession> session_;
};

}  // namespace zelbra::auth
