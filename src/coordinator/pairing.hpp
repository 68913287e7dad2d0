// Device pairing: the first signed-in run on a computer registers a new device id
// with the back end and stores it; afterwards the stored id is simply returned.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "auth/auth_service.hpp"
#include "auth/device_id.hpp"
#include "auth/identity_store.hpp"
#include "coordinator/backend.hpp"
#include "runtime/blocking.hpp"

namespace zelbra::coordinator {

struct PairingDeps {
  boost::asio::any_io_executor executor;
  std::shared_ptr<auth::AuthService> auth;
  std::shared_ptr<auth::DeviceIdState> device_id;
  std::shared_ptr<auth::IdentityStore> store;
  BlockingPool* blocking = nullptr;
  config::EnvLookup env;
  std::function<std::string()> device_name;  // the computer's display name
  std::string platform;                      // "linux"
  BackendClientOptions client_options;
};

// The computer's device id, registering a new one first when there is none.
// Errors: "access token unavailable: {}", "device pairing failed: {}",
// "save device_id failed: {}".
boost::asio::awaitable<Result<auth::Uuid>> ensure_paired(std::shared_ptr<PairingDeps> deps);

}  // namespace zelbra::coordinator
