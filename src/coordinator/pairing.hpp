// Device pairing: the first signed-in run on a computer registers a new device id
// with the back end and stores it; afterwards the stored id is simply returned.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "auth/device_id.hpp"
#include "auth/identity_store.hpp"
#include "coordinator/backend_client.hpp"
#include "runtime/blocking.hpp"

namespace zelbra::coordinator {

struct PairingDeps {
  std::shared_ptr<BackendClient> backend;
  std::shared_ptr<auth::DeviceIdState> device_id;
  std::shared_ptr<auth::IdentityStore> store;
  BlockingPool* blocking = nullptr;
  std::function<std::string()> device_name;  // the computer's display name
  std::string platform;                      // "linux"
};

// The computer's device id, registering a new one first when there is none.
// Errors: "access token unavailable: {}", "device pairing failed: {}",
// "save device_id failed: {}".
boost::asio::awaitable<Result<auth::Uuid>> ensure_paired(std::shared_ptr<PairingDeps> deps);

}  // namespace zelbra::coordinator
