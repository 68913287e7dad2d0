/*
 * Builds a working AuthService around a temporary directory, a fake secret store and a local HTTP
 * server that answers token refreshes. The constructor wires these together without signing in;
 * sign_in then installs a session directly, with no request for its first tokens. Both coroutine
 * helpers drive the caller's io_context through run_coro, so they must be called from outside its
 * handlers.
 */
#include "support/signed_in.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <random>

#include "support/run_coro.hpp"
#include "util/strict_json.hpp"

namespace zelbra::testing {

SignedInIdentity::SignedInIdentity(boost::asio::io_context& ctx) : ctx_(ctx) {
  std::random_device rd;
  do {
    config_dir = std::filesystem::temp_directory_path() /
                 fmt::format("zelbra-signed-in-{}-{}", ::getpid(), rd());
  } while (!std::filesystem::create_directory(config_dir));
  store = std::make_shared<auth::IdentityStore>(secrets, auth::fixed_config_dir(config_dir));

  identity_server_ = std::make_unique<TestHttpServer>([this](const Request& request) {
    Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    if (request.target.ends_with("/token")) {
      // Checked before the counter, so refreshes() counts only the refreshes that were granted.
      if (reject_refreshes_) {
        reply.status = 400;
        reply.body = R"({"error":"invalid_grant"})";
        return reply;
      }
      // Numbering continues from sign_in's default token 1: the first refresh has n = 1 and hands
      // out "secret-access-2" and "secret-refresh-2".
      const int n = ++refreshes_;
      reply.body = fmt::format(
          R"({{"access_token":"secret-access-{}","expires_in":3600,"refresh_token":"secret-refresh-{}"}})", n + 1,
          n + 1);
      return reply;
    }
    reply.status = 404;
    return reply;
  });

  auto http = net::HttpClient::create(ctx.get_executor(), {.timeout = std::chrono::seconds(10)});
  if (!http) throw std::runtime_error(http.error());
  auth::AuthServiceHooks hooks;
  hooks.events = events.bus;
  hooks.bring_main_window_forward = [] {};
  // The server has to exist by now, because its origin becomes part of the identity settings.
  auth = std::make_shared<auth::AuthService>(
      auth::IdentitySettings{identity_server_->origin(), "zelbra", "zelbra-desktop"}, std::move(*http), store, pool,
      std::move(hooks));
}

SignedInIdentity::~SignedInIdentity() {
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing out of the destructor.
  std::filesystem::remove_all(config_dir, ec);
}

void SignedInIdentity::sign_in(std::string access_token) {
  auth::TokenResponse tokens{.access_token = std::move(access_token), .expires_in = 3600,
                             .refresh_token = "secret-refresh-1"};
  auth::AuthUser user{.id = "u-1", .name = "Ola Nowak", .preferred_username = "ola"};
  auto done = run_coro(ctx_, auth->establish_session(std::move(tokens), user));
  if (!done) throw std::runtime_error(done.error());
}

std::string SignedInIdentity::current_access_token() {
  auto token = run_coro(ctx_, auth->get_access_token());
  // A failure becomes an empty string, so a test can compare the result directly.
  return token ? *token : std::string();
}

}  // namespace zelbra::testing
