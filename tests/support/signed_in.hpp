// A signed-in identity for tests of what comes after sign-in: an AuthService whose
// session holds a valid access token, backed by a fake keychain, a temporary
// configuration directory and a local identity server whose token endpoint hands
// out numbered access tokens ("secret-access-2", "-3", …) on refresh.
#pragma once

#include <boost/asio/io_context.hpp>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "auth/auth_service.hpp"
#include "auth/device_id.hpp"
#include "auth/identity_store.hpp"
#include "runtime/blocking.hpp"
#include "support/event_log.hpp"
#include "support/fake_secret_store.hpp"
#include "support/test_http_server.hpp"

namespace zelbra::testing {

class SignedInIdentity {
 public:
  explicit SignedInIdentity(boost::asio::io_context& ctx);
  ~SignedInIdentity();

  // Installs a session for "ola" with this access token, valid for an hour.
  void sign_in(std::string access_token = "secret-access-1");
  // Makes the next refreshes fail with 400 invalid_grant (the session then expires).
  void reject_refreshes() { reject_refreshes_ = true; }
  int refreshes() const { return refreshes_; }
  std::string current_access_token();

  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
  std::shared_ptr<auth::IdentityStore> store;
  std::shared_ptr<auth::DeviceIdState> device_id = std::make_shared<auth::DeviceIdState>();
  BlockingPool pool{1};
  std::filesystem::path config_dir;
  EventLog events;  // what the identity service announced

 private:
  boost::asio::io_context& ctx_;
  std::atomic<int> refreshes_{0};
  std::atomic<bool> reject_refreshes_{false};
  std::unique_ptr<TestHttpServer> identity_server_;
};

}  // namespace zelbra::testing
