// Sign-in against a real Keycloak, with a real browser playing the student and the
// real Secret Service keeping the refresh token. Needs KEYCLOAK_URL (the test command
// starts Keycloak) and runs inside with-keyring.sh.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "auth/auth_service.hpp"
#include "auth/identity_store.hpp"
#include "logging/log.hpp"
#include "net/http_client.hpp"
#include "platform/linux/base/secret_store_libsecret.hpp"
#include "support/event_log.hpp"
#include "support/browser_login.hpp"
#include "support/run_coro.hpp"
#include "support/test_env.hpp"
#include "util/strict_json.hpp"

namespace zelbra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::env_or;
using testing::Browser;
using testing::run_coro;

// Holds what outlives a single service: the store, the HTTP client, the event log and the clock
// offset. Every service from make_service shares them, so a second service stands for a restarted
// app, with nothing in memory but the same stored token and config directory.
class IdentityE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Leaves SetUp at once. GoogleTest then skips the test body but still calls TearDown, which
    // finds config_dir empty.
    if (const auto why = testing::e2e_skip_reason(); !why.empty()) GTEST_SKIP() << why;
    keycloak = env_or("KEYCLOAK_URL", "");
    artifacts = env_or("ZELBRA_ARTIFACTS", fs::temp_directory_path().string());
    fs::create_directories(artifacts);
    // The process id keeps parallel runs apart. Ids get reused, so whatever an aborted run left
    // under the same name is removed first.
    config_dir = fs::temp_directory_path() / ("zelbra-e2e-" + std::to_string(::getpid()));
    fs::remove_all(config_dir);
    store = std::make_shared<auth::IdentityStore>(std::make_shared<platform::LibsecretStore>(),
                                                  auth::fixed_config_dir(config_dir));
    auto client = net::HttpClient::create(ctx.get_executor(), net::HttpClientOptions{.timeout = 30s});
    // A fatal failure in SetUp keeps the test body from running with a null `http`.
    ASSERT_TRUE(client.ok()) << client.error();
    http = *client;
  }
  void TearDown() override { fs::remove_all(config_dir); }

  // The hooks capture the fixture's `this`, so a service must not be used after the fixture is
  // gone.
  std::shared_ptr<auth::AuthService> make_service() {
    return std::make_shared<auth::AuthService>(
        auth::IdentitySettings{keycloak, "zelbra", "zelbra-desktop"}, http, store, blocking,
        auth::AuthServiceHooks{
            .events = events.bus,
            .bring_main_window_forward = [this] { ++brought_forward; },
            .now_seconds = [this]() -> Result<std::uint64_t> {
              // Real time plus the offset lets a test make a token fall due without waiting for
              // it.
              return static_cast<std::uint64_t>(std::time(nullptr)) + clock_offset.load();
            },
        });
  }

  // Ends every session of the user, offline ones included, as an administrator would.
  // Returns what went wrong, empty when all calls succeeded.
  boost::asio::awaitable<std::string> revoke_sessions(std::string user) {
    net::Headers admin_form = {{"grant_type", "password"},
                               {"client_id", "admin-cli"},
                               {"username", env_or("KEYCLOAK_ADMIN_USER", "admin")},
                               {"password", env_or("KEYCLOAK_ADMIN_PASSWORD", "admin")}};
    auto token_answer =
        co_await http->post_form(keycloak + "/realms/master/protocol/openid-connect/token", std::move(admin_form));
    if (!token_answer.ok() || !token_answer->is_success()) co_return "admin token refused";
    const std::string admin_token(boost::json::parse(token_answer->body).at("access_token").as_string());
    const net::Headers bearer = {{"Authorization", "Bearer " + admin_token}};
    // exact=true keeps out users whose names merely contain this one, so the first entry is the
    // right user. The calls below need the id from it, not the user name.
    auto users = co_await http->get(keycloak + "/admin/realms/zelbra/users?exact=true&username=" + user, bearer);
    if (!users.ok() || !users->is_success()) co_return "user lookup failed";
    const std::string id(boost::json::parse(users->body).as_array().at(0).at("id").as_string());
    // Removing the client's consent also revokes its offline tokens; the logout call after it ends
    // the user's ordinary sessions.
    net::HttpRequest consents{"DELETE", keycloak + "/admin/realms/zelbra/users/" + id + "/consents/zelbra-desktop",
                              bearer, ""};
    auto revoked = co_await http->send(std::move(consents));
    // Only a request that got no answer counts as a failure here. The HTTP status is not examined,
    // as Keycloak also answers with an error status when there is nothing to revoke.
    if (!revoked.ok()) co_return "consent removal failed: " + revoked.error();
    net::HttpRequest logout{"POST", keycloak + "/admin/realms/zelbra/users/" + id + "/logout", bearer, ""};
    auto logged_out = co_await http->send(std::move(logout));
    if (!logged_out.ok() || !logged_out->is_success()) co_return "user logout failed";
    co_return "";
  }

  // Runs one whole login: the service hands its URL to the launcher, which opens it in the
  // scripted browser, and the flow has 120 seconds to finish. `browser` is captured by reference,
  // so it has to live until run_coro returns.
  auth::AuthUser sign_in(auth::AuthService& service, const std::string& user, const std::string& password,
                         const std::string& screenshot) {
    Browser browser(user, password, fs::path(artifacts) / screenshot);
    auth::BrowserLauncher launcher = [&](const std::string& url) { return browser.open(url); };
    auto signed_in = run_coro(ctx, service.login_with_pkce(std::move(launcher), 120s));
    EXPECT_TRUE(signed_in.ok()) << (signed_in ? "" : signed_in.error());
    // ASSERT macros cannot be used in a function that returns a value. A failed login is therefore
    // recorded by the EXPECT and returned as an empty user, and the caller's ASSERT on the user
    // name ends the test.
    return signed_in.ok() ? *signed_in : auth::AuthUser{};
  }

  std::string keycloak;
  std::string artifacts;
  fs::path config_dir;
  // Declared before `http`, so destroyed after it: the client is created on this context's
  // executor.
  boost::asio::io_context ctx;
  BlockingPool blocking;
  std::shared_ptr<net::HttpClient> http;
  std::shared_ptr<auth::IdentityStore> store;
  testing::EventLog events;
  int brought_forward = 0;
  // In seconds: 0 is real time, and 3600 puts the services an hour ahead.
  std::atomic<std::int64_t> clock_offset{0};
};

TEST_F(IdentityE2E, SignInRestartRevocationAndSignOut) {
  // Started before the first service exists, so the check at the end covers the first sign-in as
  // well.
  log::Capture capture;
  auto service = make_service();
  const auto user = sign_in(*service, "ola", "ola-haslo", "keycloak-signed-in.png");
  ASSERT_EQ(user.preferred_username, "ola");

  // The user record as the pages get it, from the realm's users and mappers.
  EXPECT_EQ(user.name, "Ola Nowak");
  EXPECT_EQ(user.email, "ola@szkola-a.example");
  EXPECT_EQ(user.tenant_id, "t1");
  EXPECT_EQ(user.subdomain, std::optional<std::string>("szkola-a"));
  EXPECT_NE(std::find(user.roles.begin(), user.roles.end(), "student"), user.roles.end());
  EXPECT_FALSE(user.id.empty());

  // Refresh token only in the Secret Service; the last user on disk.
  auto stored = store->load_refresh_token("ola");
  ASSERT_TRUE(stored.ok()) << stored.error();
  ASSERT_TRUE(stored->has_value());
  std::ifstream last_user(config_dir / "last_user");
  // Compares the whole file, so even a trailing newline would fail.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(last_user), {}), "ola");
  for (const auto& entry : fs::recursive_directory_iterator(config_dir)) {
    std::ifstream in(entry.path());
    const std::string content((std::istreambuf_iterator<char>(in)), {});
    // The first star opens the Result, the second the optional; the two ASSERTs above make both
    // valid.
    EXPECT_EQ(content.find(**stored), std::string::npos) << entry.path();
  }

  // A restart: a new service restores the session silently.
  auto restarted = make_service();
  auto restored = run_coro(ctx, restarted->restore_session("ola"));
  ASSERT_TRUE(restored.ok()) << restored.error();
  // The call can succeed and still yield false, so the value is checked apart from ok().
  EXPECT_TRUE(*restored);
  auto again = run_coro(ctx, restarted->current_user());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->id, user.id);

  // The administrator ends the user's sessions: the next refresh is rejected for good.
  EXPECT_EQ(run_coro(ctx, revoke_sessions("ola")), "");
  clock_offset = 3600;  // the access token is due, so the next call must refresh
  auto token = run_coro(ctx, restarted->get_access_token());
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error(), "sesja wygasła — wymagane ponowne logowanie");
  // Comparing the full list also shows that the sign-in and the restore before it left no event.
  EXPECT_EQ(events.entries(), (std::vector<testing::EventLog::Entry>{{"auth:reauth_required", "\"session_expired\""}}));
  EXPECT_EQ(brought_forward, 1);
  // A refused refresh must also remove the stored token. Loading still succeeds, but yields an
  // empty optional.
  auto after_reject = store->load_refresh_token("ola");
  ASSERT_TRUE(after_reject.ok());
  EXPECT_FALSE(after_reject->has_value());

  // Sign in again, then sign out: nothing of the user stays behind.
  clock_offset = 0;
  auto fresh = make_service();
  ASSERT_EQ(sign_in(*fresh, "ola", "ola-haslo", "keycloak-signed-in-again.png").preferred_username, "ola");
  auto signed_out = run_coro(ctx, fresh->logout());
  ASSERT_TRUE(signed_out.ok()) << signed_out.error();
  auto after_logout = store->load_refresh_token("ola");
  ASSERT_TRUE(after_logout.ok());
  EXPECT_FALSE(after_logout->has_value());
  EXPECT_FALSE(fs::exists(config_dir / "last_user"));
  auto no_user = run_coro(ctx, fresh->current_user());
  ASSERT_FALSE(no_user.ok());
  EXPECT_EQ(no_user.error(), "not authenticated");

  // No token ever reached the log.
  for (const auto& line : capture.lines()) {
    // `stored` is still the token of the first sign-in; those issued later are caught by the next
    // check.
    EXPECT_EQ(line.find(**stored), std::string::npos) << line;
    // A JWT header starts with `{"` and a letter, which base64url encodes as "eyJ".
    EXPECT_EQ(line.find("eyJ"), std::string::npos) << line;  // no JWT in any form
  }
}

}  // namespace
}  // namespace zelbra
