/*
 * Turns the identity server's answers into a session and keeps its access token usable. Sign-in
 * and restore both end in install_new_session; later token requests try fresh_access_token and go
 * to refresh_under_lock when the token is due. Callers there queue on refresh_lock_, which is
 * taken before session_lock_. session_lock_ guards session_ and is held for short reads and
 * writes, not across HTTP or store work. Because the session can change during those waits, the
 * refresh path copies the refresh token first and compares it again before installing new tokens.
 */
#include "auth/auth_service.hpp"

#include "auth/events.hpp"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <initializer_list>
#include <limits>
#include <utility>

#include "logging/log.hpp"
#include "util/json_fields.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace zelbra::auth {

namespace asio = boost::asio;
namespace bj = boost::json;

namespace {

// Every blocking call below hands run_blocking a named lambda: g++ 12 corrupts the
// captures of a lambda temporary written inside a co_await expression.

constexpr std::string_view kTarget = "zelbra_desktop_lib::auth";
// Callers get this fixed text when a refresh token is refused; the server's own detail goes to the
// log in session_expired.
constexpr std::string_view kSessionExpiredError = "sesja wygasła — wymagane ponowne logowanie";
constexpr std::string_view kMissingRefreshToken = "token response missing refresh_token";
constexpr std::string_view kNotAuthenticated = "not authenticated";
// A token with this many seconds left or fewer is refreshed before it is handed out.
constexpr std::uint64_t kMinimumValidity = 60;

using json::type_error;

// Absent and null both mean "not sent".
Result<std::optional<std::string>> optional_string(const bj::object& object, std::string_view key,
                                                   std::string_view path) {
  // A value of another type is an error, not an absence: "email": null gives an empty optional,
  // while "email": 5 fails the whole parse.
  const bj::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(type_error(path, "a string"));
  return std::optional<std::string>(std::string(value->get_string()));
}

// One wrong item rejects the whole array: ["a", 1] fails instead of giving ["a"]. An empty array
// gives an empty vector.
Result<std::vector<std::string>> string_array(const bj::value& value, std::string_view path) {
  if (!value.is_array()) return fail(type_error(path, "an array of strings"));
  std::vector<std::string> out;
  for (const auto& item : value.get_array()) {
    if (!item.is_string()) return fail(type_error(path, "an array of strings"));
    out.emplace_back(item.get_string());
  }
  return out;
}

// expires_in comes from outside: a huge value must not wrap round into "expired".
std::uint64_t expiry_after(std::uint64_t now, std::uint64_t expires_in) {
  // Compares with the room left, because the sum itself could already have wrapped. With now =
  // 1000, an expires_in of 300 gives 1300, and anything above 2^64 - 1001 gives the largest value.
  return expires_in > std::numeric_limits<std::uint64_t>::max() - now ? std::numeric_limits<std::uint64_t>::max()
                                                                      : now + expires_in;
}

// Built outside the coroutines: g++ 12 miscompiles braced lists in a coroutine body.
net::Headers refresh_form(const std::string& refresh_token, const std::string& client_id) {
  return {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}, {"client_id", client_id}};
}

// The verifier proves that the client redeeming the code is the one that started the sign-in, and
// redirect_uri has to match the one in the authorization request.
net::Headers code_form(const std::string& code, const std::string& redirect_uri, const std::string& client_id,
                       const std::string& verifier) {
  return {{"grant_type", "authorization_code"},
          {"code", code},
          {"redirect_uri", redirect_uri},
          {"client_id", client_id},
          {"code_verifier", verifier}};
}

net::Headers logout_form(const std::string& client_id, const std::string& refresh_token) {
  return {{"client_id", client_id}, {"refresh_token", refresh_token}};
}

net::Headers bearer(const std::string& access_token) {
  return {{"Authorization", fmt::format("Bearer {}", access_token)}};
}

}  // namespace

std::string IdentitySettings::endpoint(std::string_view name) const {
  // Nothing is normalised, so base_url must not end in a slash. Realm "demo" and name "token"
  // append "/realms/demo/protocol/openid-connect/token".
  return fmt::format("{}/realms/{}/protocol/openid-connect/{}", base_url, realm, name);
}

bj::value to_json(const AuthUser& user) {
  // A boost::json::object keeps insertion order, so the order of these assignments is the order of
  // the keys in the output.
  bj::object out;
  out["id"] = user.id;
  out["name"] = user.name;
  out["email"] = user.email;
  out["tenantId"] = user.tenant_id;
  bj::array roles;
  for (const auto& role : user.roles) roles.emplace_back(role);
  out["roles"] = std::move(roles);
  out["preferredUsername"] = user.preferred_username;
  // The key is written even without a subdomain, as null, so the record has the same shape in both
  // cases.
  if (user.subdomain) {
    out["subdomain"] = *user.subdomain;
  } else {
    out["subdomain"] = nullptr;
  }
  return out;
}

Result<TokenResponse> parse_token_response(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("expected a JSON object");
  const bj::object& object = parsed->get_object();

  TokenResponse out;
  auto access = json::required_string(object, "access_token");
  if (!access) return fail(access.error());
  out.access_token = std::move(access).value();

  // A missing lifetime is an error, because without it no expiry could be worked out for the
  // session.
  const bj::value* expires = object.if_contains("expires_in");
  if (expires == nullptr) return fail(json::missing_field("expires_in"));
  // Boost.JSON's parser stores an integer as int64 when it fits and as uint64 only above that
  // range, so both kinds are accepted: 300 arrives as int64. Negative numbers and doubles such as
  // 300.5 end in the error.
  if (expires->is_uint64()) {
    out.expires_in = expires->get_uint64();
  } else if (expires->is_int64() && expires->get_int64() >= 0) {
    out.expires_in = static_cast<std::uint64_t>(expires->get_int64());
  } else {
    return fail(type_error("expires_in", "an unsigned integer"));
  }

  // Absence is accepted here and leaves the field empty; refresh_under_lock and
  // install_new_session are the ones that refuse such a response.
  auto refresh = optional_string(object, "refresh_token", "refresh_token");
  if (!refresh) return fail(refresh.error());
  out.refresh_token = std::move(*refresh);
  return out;
}

Result<UserInfo> parse_user_info(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("expected a JSON object");
  const bj::object& object = parsed->get_object();

  UserInfo out;
  // Pairs a claim with the place its value goes, so one loop gives all the plain string claims the
  // same type check and error path.
  struct Field {
    std::string_view key;
    std::optional<std::string>* target;
  };
  // UserInfo holds sub as a plain string, so it is read into an optional first; a missing or null
  // sub then becomes an empty string.
  std::optional<std::string> sub;
  const Field fields[] = {{"sub", &sub},
                          {"email", &out.email},
                          {"name", &out.name},
                          {"preferred_username", &out.preferred_username},
                          {"tenant_id", &out.tenant_id}};
  for (const auto& field : fields) {
    auto value = optional_string(object, field.key, field.key);
    if (!value) return fail(value.error());
    *field.target = std::move(*value);
  }
  out.sub = sub.value_or("");

  // A missing or null realm_access, or roles inside it, leaves the role list empty. Any other
  // wrong type fails the parse, so roles are not dropped silently.
  if (const bj::value* realm = object.if_contains("realm_access"); realm != nullptr && !realm->is_null()) {
    if (!realm->is_object()) return fail(type_error("realm_access", "an object"));
    if (const bj::value* roles = realm->get_object().if_contains("roles"); roles != nullptr && !roles->is_null()) {
      auto list = string_array(*roles, "realm_access.roles");
      if (!list) return fail(list.error());
      out.roles = std::move(*list);
    }
  }

  if (const bj::value* memberships = object.if_contains("tenant_memberships");
      memberships != nullptr && !memberships->is_null()) {
    if (!memberships->is_array()) return fail(type_error("tenant_memberships", "an array"));
    std::size_t index = 0;
    for (const auto& item : memberships->get_array()) {
      // The index goes into the error path: a number as tid in the second entry is reported under
      // tenant_memberships[1].tid. Unlike a null field, a null entry is an error.
      const std::string path = fmt::format("tenant_memberships[{}]", index++);
      if (!item.is_object()) return fail(type_error(path, "an object"));
      TenantMembership membership;
      auto tid = optional_string(item.get_object(), "tid", path + ".tid");
      if (!tid) return fail(tid.error());
      auto tenant_sub = optional_string(item.get_object(), "sub", path + ".sub");
      if (!tenant_sub) return fail(tenant_sub.error());
      membership.tid = std::move(*tid);
      membership.sub = std::move(*tenant_sub);
      out.tenant_memberships.push_back(std::move(membership));
    }
  }
  return out;
}

AuthUser to_auth_user(const UserInfo& info) {
  AuthUser user;
  user.id = info.sub;
  // Falls back from name to preferred_username to sub. Only a missing value falls through: an
  // empty name stays empty, while no name with preferred_username "anna" gives "anna".
  user.name = info.name.value_or(info.preferred_username.value_or(info.sub));
  user.email = info.email.value_or("");
  user.tenant_id = info.tenant_id.value_or("");
  user.roles = info.roles;
  user.preferred_username = info.preferred_username.value_or(info.sub);

  // Points into info.tenant_memberships, so it is valid only while info is unchanged. With
  // tenant_id "t2" and memberships "t1" and "t2" the second is chosen; with no tenant_id and two
  // memberships nothing is chosen.
  const TenantMembership* chosen = nullptr;
  if (info.tenant_id && !info.tenant_id->empty()) {
    for (const auto& membership : info.tenant_memberships) {
      // tenant_id is known to hold a value here, so a membership without a tid cannot match. The
      // first match wins if a tid appears twice.
      if (membership.tid == info.tenant_id) {
        chosen = &membership;
        break;
      }
    }
  }
  // A sole membership is used even when its tid differs from tenant_id or either is missing, since
  // there is nothing to choose between.
  if (chosen == nullptr && info.tenant_memberships.size() == 1) chosen = &info.tenant_memberships.front();
  // The subdomain is the membership's sub, not its tid; an empty one counts as none.
  if (chosen != nullptr && chosen->sub && !chosen->sub->empty()) {
    user.subdomain = *chosen->sub;
  } else {
    log::warn(kTarget, "userinfo bez subdomeny - akcje otworza ekran wyboru tenanta",
              {log::field("memberships", info.tenant_memberships.size())});
  }
  return user;
}

Result<std::uint64_t> seconds_since_epoch(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  // Must come before the cast, which would turn a negative count into a huge unsigned time. The
  // conversion to seconds drops fractions, so 1.9 s gives 1.
  if (since.count() < 0) return fail("system clock before UNIX_EPOCH");
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

AuthService::AuthService(IdentitySettings settings, std::shared_ptr<net::HttpClient> http,
                         std::shared_ptr<IdentityStore> store, BlockingPool& blocking, AuthServiceHooks hooks)
    : settings_(std::move(settings)),
      http_(std::move(http)),
      store_(std::move(store)),
      blocking_(blocking),
      hooks_(std::move(hooks)) {}

Result<std::uint64_t> AuthService::now() const {
  if (hooks_.now_seconds) return hooks_.now_seconds();
  return seconds_since_epoch(std::chrono::system_clock::now());
}

// Has three outcomes: an error without a session or a usable clock, the token, or an empty
// optional that tells the caller to refresh. At now = 1000, expires_at 1061 hands the token out,
// while 1060 leaves exactly 60 seconds and counts as due.
asio::awaitable<Result<std::optional<std::string>>> AuthService::fresh_access_token() {
  auto guard = co_await session_lock_.lock();
  if (!session_) co_return fail(std::string(kNotAuthenticated));
  auto now_s = now();
  if (!now_s) co_return fail(now_s.error());
  // expires_at may already lie in the past: compare before subtracting.
  if (session_->expires_at > *now_s && session_->expires_at - *now_s > kMinimumValidity) {
    co_return std::optional<std::string>(session_->access_token);
  }
  co_return std::optional<std::string>();
}

// The parameter is a reference held across the wait for the lock, so the caller's string must live
// until the await ends; refresh_under_lock passes a local of its own.
asio::awaitable<bool> AuthService::session_holds(const std::string& refresh_token) {
  auto guard = co_await session_lock_.lock();
  co_return session_ && session_->refresh_token == refresh_token;
}

asio::awaitable<Result<std::string>> AuthService::get_access_token() {
  // Keeps the service alive while this coroutine is suspended. For an object not owned by a
  // shared_ptr the result is null, without an exception, and its owner must keep it alive instead.
  auto keep_alive = weak_from_this().lock();
  {
    // Tried before refresh_lock_ is taken, so a caller whose token is still good does not wait
    // behind a refresh that is running.
    auto fresh = co_await fresh_access_token();
    if (!fresh) co_return fail(fresh.error());
    if (*fresh) co_return std::move(**fresh);
  }

  co_return co_await refresh_under_lock(false);
}

asio::awaitable<Result<std::string>> AuthService::force_refresh() {
  auto keep_alive = weak_from_this().lock();
  // Passing true skips the first freshness check, so even a token obtained by another caller
  // during the wait for the lock is replaced.
  co_return co_await refresh_under_lock(true);
}

asio::awaitable<bool> AuthService::is_signed_in() {
  auto guard = co_await session_lock_.lock();
  co_return session_.has_value();
}

asio::awaitable<Result<std::string>> AuthService::refresh_under_lock(bool force) {
  // One refresh at a time; whoever waited here finds the new token in the re-check.
  auto refresh_guard = co_await refresh_lock_.lock();
  // force applies to the first round only. After a continue the check runs again: a new sign-in's
  // token can be returned without another request, and a sign-out ends the loop with "not
  // authenticated".
  for (bool skip_fresh_check = force;; skip_fresh_check = false) {
    if (!skip_fresh_check) {
      auto fresh = co_await fresh_access_token();
      if (!fresh) co_return fail(fresh.error());
      if (*fresh) co_return std::move(**fresh);
    }

    // Copied under the lock so it can be released before the request. The refresh token also
    // serves later as the mark of which session this answer belongs to.
    std::string used_refresh_token;
    std::optional<std::string> user_name;
    {
      auto guard = co_await session_lock_.lock();
      if (!session_) co_return fail(std::string(kNotAuthenticated));
      used_refresh_token = session_->refresh_token;
      user_name = session_->user_name;
    }

    RefreshOutcome outcome = co_await refresh(used_refresh_token);
    // Only a refusal ends the session. Any other failure returns its error with session_
    // untouched, so a later call can try the same refresh token again.
    if (auto* rejected = std::get_if<Rejected>(&outcome)) {
      co_await session_expired(std::move(rejected->detail), user_name, used_refresh_token);
      co_return fail(std::string(kSessionExpiredError));
    }
    if (auto* failure = std::get_if<Failure>(&outcome)) co_return std::move(*failure);
    auto& tokens = std::get<TokenResponse>(outcome);
    if (!tokens.refresh_token) co_return fail(std::string(kMissingRefreshToken));
    // Lifetime is counted from the arrival of the answer, so expires_at can be later than the
    // server's own expiry by the transit time; the margin in kMinimumValidity absorbs small
    // differences.
    auto now_s = now();
    if (!now_s) co_return fail(now_s.error());

    // A sign-out or a new sign-in while the request was out: the answer belongs to
    // a session that no longer exists, so it is neither stored nor installed.
    if (!co_await session_holds(used_refresh_token)) continue;
    if (user_name) {
      // The job captures copies, including the shared store pointer, so on the blocking pool it
      // does not reach into this object or session_.
      auto save = [store = store_, user = *user_name, token = *tokens.refresh_token] {
        return store->save_refresh_token(user, token);
      };
      auto saved = co_await run_blocking(blocking_, std::move(save));
      if (!saved) co_return fail(saved.error());
    }
    {
      auto guard = co_await session_lock_.lock();
      // The save ran without session_lock_, so the session may have changed since the last check.
      // Comparing and writing under one guard leaves no gap between them.
      if (!session_ || session_->refresh_token != used_refresh_token) continue;
      session_->access_token = tokens.access_token;
      session_->refresh_token = std::move(*tokens.refresh_token);
      session_->expires_at = expiry_after(*now_s, tokens.expires_in);
    }
    co_return std::move(tokens.access_token);
  }
}

// Sends the request and classifies the answer without touching session_; acting on the outcome is
// left to refresh_under_lock and restore_session.
asio::awaitable<RefreshOutcome> AuthService::refresh(std::string refresh_token) {
  auto keep_alive = weak_from_this().lock();
  auto response =
      co_await http_->post_form(settings_.endpoint("token"), refresh_form(refresh_token, settings_.client_id));
  if (!response) co_return Failure{fmt::format("refresh request failed: {}", response.error())};
  if (response->is_success()) {
    auto parsed = parse_token_response(response->body);
    if (!parsed) co_return Failure{fmt::format("failed to parse refresh: {}", parsed.error())};
    co_return std::move(parsed).value();
  }
  const unsigned status = response->status;
  std::string detail = fmt::format("{}: {}", status, text::quote_body(response->body, {refresh_token}));
  // A 401 is enough alone, but a 400 needs one of the two error codes in its raw text. So 400 with
  // "invalid_grant" is Rejected, while 400 with "invalid_client" or a 503 is a Failure and costs
  // the user no session.
  const bool rejected =
      status == 401 || (status == 400 && (response->body.find("invalid_grant") != std::string::npos ||
                                          response->body.find("invalid_token") != std::string::npos));
  if (rejected) co_return Rejected{std::move(detail)};
  co_return Failure{fmt::format("refresh endpoint returned {}", detail)};
}

// Also runs for restore_session, where usually no session is installed: the reset then does
// nothing, but the stored token is still deleted so the next start does not send it again.
asio::awaitable<void> AuthService::session_expired(std::string detail, std::optional<std::string> user_name,
                                                   std::string rejected_refresh_token) {
  log::warn(kTarget, "refresh token odrzucony trwale — czyszczę sesję i proszę o ponowne logowanie",
            {log::field("detail", detail)});
  {
    auto guard = co_await session_lock_.lock();
    // Only the session whose token was refused ends; one from a sign-in that
    // finished meanwhile stays.
    if (session_ && session_->refresh_token == rejected_refresh_token) session_.reset();
  }
  if (user_name) {
    auto remove = [store = store_, user = *user_name] { return store->delete_refresh_token(user); };
    auto deleted = co_await run_blocking(blocking_, std::move(remove));
    // A failed delete is only logged, because the user must still be asked to sign in.
    if (!deleted) {
      log::warn(kTarget, "nie udało się usunąć refresh tokenu z Keychain", {log::field("error", deleted.error())});
    }
  }
  // Comes after the cleanup, so a listener that reacts by asking for a token does not get the
  // refused session's one. Both hooks are optional.
  if (hooks_.events) hooks_.events->emit(ReauthRequired{"session_expired"});
  if (hooks_.bring_main_window_forward) hooks_.bring_main_window_forward();
}

asio::awaitable<Result<AuthUser>> AuthService::current_user() {
  auto keep_alive = weak_from_this().lock();
  // May refresh first, and can therefore end in the expired-session error. The user record is not
  // cached: each successful token leads to a new userinfo request.
  auto token = co_await get_access_token();
  if (!token) co_return fail(token.error());
  co_return co_await fetch_user(std::move(*token));
}

// Works from the given token and not from session_, so it can run before a session exists;
// establish_session needs the user it returns.
asio::awaitable<Result<AuthUser>> AuthService::fetch_user(std::string access_token) {
  auto keep_alive = weak_from_this().lock();
  auto response = co_await http_->get(settings_.endpoint("userinfo"), bearer(access_token));
  if (!response) co_return fail(fmt::format("userinfo request failed: {}", response.error()));
  // A 401 is reported like any other bad status; no refresh is tried from here.
  if (!response->is_success()) co_return fail(fmt::format("userinfo returned status {}", response->status));
  auto info = parse_user_info(response->body);
  if (!info) co_return fail(fmt::format("failed to parse userinfo: {}", info.error()));
  co_return to_auth_user(*info);
}

// Only returns the tokens: nothing is stored or installed until they are passed to
// establish_session.
asio::awaitable<Result<TokenResponse>> AuthService::exchange_code(std::string code, std::string redirect_uri,
                                                                  std::string verifier) {
  auto keep_alive = weak_from_this().lock();
  auto response = co_await http_->post_form(settings_.endpoint("token"),
                                            code_form(code, redirect_uri, settings_.client_id, verifier));
  if (!response) co_return fail(fmt::format("token endpoint request failed: {}", response.error()));
  if (!response->is_success()) {
    co_return fail(fmt::format("token endpoint returned {}: {}", response->status,
                               text::quote_body(response->body, {code, verifier})));
  }
  auto parsed = parse_token_response(response->body);
  if (!parsed) co_return fail(fmt::format("failed to parse token response: {}", parsed.error()));
  co_return std::move(parsed).value();
}

asio::awaitable<Result<void>> AuthService::establish_session(TokenResponse tokens, const AuthUser& user) {
  auto keep_alive = weak_from_this().lock();
  // The awaitable starts only when awaited, so user must still be alive then. The name is copied
  // before the first suspension and becomes the key the refresh token is stored under.
  const std::string user_name = user.preferred_username;
  co_return co_await install_new_session(std::move(tokens), user_name,
                                         "failed to persist last_preferred_username; silent refresh after restart "
                                         "will require fresh login");
}

asio::awaitable<Result<bool>> AuthService::restore_session(std::string user_name) {
  auto keep_alive = weak_from_this().lock();
  auto load = [store = store_, user_name] { return store->load_refresh_token(user_name); };
  auto stored = co_await run_blocking(blocking_, std::move(load));
  if (!stored) co_return fail(stored.error());
  // Nothing stored is a normal result and ends here without a network request or a sign-in prompt.
  if (!*stored) co_return false;
  const std::string used_refresh_token = std::move(**stored);

  // Calls refresh directly because there is no session yet to read the token from;
  // refresh_under_lock would stop with "not authenticated".
  RefreshOutcome outcome = co_await refresh(used_refresh_token);
  if (auto* rejected = std::get_if<Rejected>(&outcome)) {
    co_await session_expired(std::move(rejected->detail), user_name, used_refresh_token);
    co_return fail(std::string(kSessionExpiredError));
  }
  // The stored token is kept after such a failure, so a start without a network does not cost the
  // user the saved sign-in.
  if (auto* failure = std::get_if<Failure>(&outcome)) co_return std::move(*failure);
  TokenResponse tokens = std::move(std::get<TokenResponse>(outcome));
  auto installed = co_await install_new_session(std::move(tokens), user_name,
                                                "failed to refresh last_preferred_username file after silent refresh");
  if (!installed) co_return fail(installed.error());
  co_return true;
}

// Both ways into a session end the same: the new refresh token stored for the user
// (its failure leaves no session), the last user noted (best effort), the session
// installed.
asio::awaitable<Result<void>> AuthService::install_new_session(TokenResponse tokens, std::string user_name,
                                                               std::string_view last_user_warning) {
  // Checked before any store call, so a response that cannot be refreshed later leaves the store
  // and session_ as they were.
  if (!tokens.refresh_token) co_return fail(std::string(kMissingRefreshToken));
  auto now_s = now();
  if (!now_s) co_return fail(now_s.error());
  AuthSession session{std::move(tokens.access_token), std::move(*tokens.refresh_token),
                      expiry_after(*now_s, tokens.expires_in), user_name};

  // Copies the token out of the local session, which is moved into session_ only after both store
  // calls.
  auto save = [store = store_, user_name, token = session.refresh_token] {
    return store->save_refresh_token(user_name, token);
  };
  auto saved = co_await run_blocking(blocking_, std::move(save));
  if (!saved) co_return fail(saved.error());
  auto write = [store = store_, user_name] { return store->write_last_user(user_name); };
  auto written = co_await run_blocking(blocking_, std::move(write));
  // Not fatal: the session works without this record, which matters only for finding the user
  // after a restart.
  if (!written) log::warn(kTarget, last_user_warning, {log::field("error", written.error())});
  auto guard = co_await session_lock_.lock();
  // Replaces whatever session was there. A refresh still out for the old one then sees a different
  // refresh token and does not install its answer.
  session_ = std::move(session);
  co_return Result<void>();
}

asio::awaitable<Result<void>> AuthService::logout() {
  auto keep_alive = weak_from_this().lock();
  std::optional<std::string> refresh_token;
  std::optional<std::string> user_name;
  {
    // Takes copies and releases the lock, so other callers are not blocked while the server and
    // the store are contacted.
    auto guard = co_await session_lock_.lock();
    if (session_) {
      refresh_token = session_->refresh_token;
      user_name = session_->user_name;
    }
  }

  // Without a session there is no token to revoke or user to delete for, but the last user is
  // still cleared and the call succeeds.
  if (refresh_token) {
    // Only a transport failure is worth a line: the local state goes whatever the
    // server answers.
    auto response =
        co_await http_->post_form(settings_.endpoint("logout"), logout_form(settings_.client_id, *refresh_token));
    if (!response) {
      log::warn(kTarget, "keycloak logout endpoint failed; clearing local state anyway",
                {log::field("err", response.error())});
    }
  }

  // Held back until the end: returning at once would skip clearing the last user and leave the
  // user signed in.
  std::optional<std::string> keychain_error;
  if (user_name) {
    auto remove = [store = store_, user = *user_name] { return store->delete_refresh_token(user); };
    auto deleted = co_await run_blocking(blocking_, std::move(remove));
    if (!deleted) keychain_error = deleted.error();
  }
  auto clear = [store = store_] { return store->clear_last_user(); };
  auto cleared = co_await run_blocking(blocking_, std::move(clear));
  if (!cleared) {
    log::warn(kTarget, "failed to clear last_preferred_username file on logout", {log::field("error", cleared.error())});
  }
  {
    auto guard = co_await session_lock_.lock();
    // From here a refresh still waiting for its answer finds no session, drops the tokens it
    // receives and reports "not authenticated".
    session_.reset();
  }
  // An error here means the stored refresh token could not be deleted; the session in memory has
  // ended all the same.
  if (keychain_error) co_return fail(fmt::format("logout: {}", *keychain_error));
  co_return Result<void>();
}

// Tests call this while nothing runs on the io_context, so no lock is needed.
bool AuthService::signed_in_for_tests() { return session_.has_value(); }

}  // namespace zelbra::auth
