// An in-memory credential store for unit tests, with switches that make it behave
// like a locked or unreachable keyring, and a log of the calls it served.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/secret_store.hpp"

namespace zelbra::testing {

class FakeSecretStore final : public platform::SecretStore {
 public:
  using Key = std::pair<std::string, std::string>;  // service, account

  Result<platform::SecretItemRef> open(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    calls.push_back(fmt::format("open {}", account));
    if (open_failure) return fail(*open_failure);
    return SecretStore::open(service, account);
  }

  Result<void> set(const platform::SecretItemRef& item, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    calls.push_back(fmt::format("set {}", item.account));
    if (auto broken = failure()) return fail(*broken);
    if (write_failure) return fail(*write_failure);
    items[{item.service, item.account}] = std::string(secret);
    return {};
  }

  Result<std::optional<std::string>> get(const platform::SecretItemRef& item) override {
    std::lock_guard lock(mutex_);
    calls.push_back(fmt::format("get {}", item.account));
    if (auto broken = failure()) return fail(*broken);
    auto it = items.find({item.service, item.account});
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  Result<platform::RemoveOutcome> remove(const platform::SecretItemRef& item) override {
    std::lock_guard lock(mutex_);
    calls.push_back(fmt::format("remove {}", item.account));
    if (auto broken = failure()) return fail(*broken);
    return items.erase({item.service, item.account}) ? platform::RemoveOutcome::Removed
                                                      : platform::RemoveOutcome::NotFound;
  }

  // Switches; the texts are what the real adapter reports in the same situation.
  bool locked = false;                       // "keyring is locked" on set, get and remove
  bool unavailable = false;                  // no secret service on the bus
  std::optional<std::string> open_failure;   // open refuses the name
  std::optional<std::string> write_failure;  // only set fails

  std::map<Key, std::string> items;
  std::vector<std::string> calls;  // "open device_id", "get device_id", ...

 private:
  std::optional<std::string> failure() const {
    if (unavailable) return "secret service unavailable: The name org.freedesktop.secrets was not provided";
    if (locked) return "keyring is locked";
    return std::nullopt;
  }
  std::mutex mutex_;
};

}  // namespace zelbra::testing
