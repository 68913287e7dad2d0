// The operating system's credential store: generic password items named by a
// service and an account. The macOS Keychain and the Secret Service both fit.
#pragma once

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/text.hpp"

namespace zelbra::platform {

// One item's name. Obtained from SecretStore::open, which checks it.
struct SecretItemRef {
  std::string service;
  std::string account;
};

enum class RemoveOutcome { Removed, NotFound };

// Every operation blocks (D-Bus or the Keychain), so callers keep them off the
// runtime thread. A locked or unreachable store is always an error, never "no item":
// treating it as missing would drop a signed-in user or re-pair the device.
// Error texts never carry the secret.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Checks that the pair can name an item; contacts nothing.
  virtual Result<SecretItemRef> open(std::string_view service, std::string_view account) {
    if (auto ok = check_item_name("service", service); !ok) return fail(ok.error());
    if (auto ok = check_item_name("account", account); !ok) return fail(ok.error());
    return SecretItemRef{std::string(service), std::string(account)};
  }

  // Creates or replaces the item's secret.
  virtual Result<void> set(const SecretItemRef& item, std::string_view secret) = 0;
  // None when no such item exists.
  virtual Result<std::optional<std::string>> get(const SecretItemRef& item) = 0;
  // A missing item is success, reported as NotFound.
  virtual Result<RemoveOutcome> remove(const SecretItemRef& item) = 0;

  // Names and secrets travel as C strings and D-Bus strings: non-empty names,
  // valid UTF-8, no NUL.
  static Result<void> check_item_name(std::string_view what, std::string_view value) {
    if (value.empty()) return fail(fmt::format("credential store {} is empty", what));
    if (!text::is_valid_utf8(value) || value.find('\0') != std::string_view::npos) {
      return fail(fmt::format("credential store {} is not valid UTF-8 text", what));
    }
    return {};
  }
  static Result<void> check_secret(std::string_view secret) {
    if (!text::is_valid_utf8(secret) || secret.find('\0') != std::string_view::npos) {
      return fail("secret is not valid UTF-8 text");
    }
    return {};
  }
};

}  // namespace zelbra::platform
