// The credential store on Linux: the Secret Service (gnome-keyring, KWallet) through
// libsecret. Items live in the default collection under a schema whose attributes
// "service" and "account" carry the same values as the Keychain's item names.
#pragma once

#include "platform/secret_store.hpp"

namespace zelbra::platform {

inline constexpr std::string_view kSecretSchemaName = "app.zelbra.desktop";

class LibsecretStore final : public SecretStore {
 public:
  Result<void> set(const SecretItemRef& item, std::string_view secret) override;
  Result<std::optional<std::string>> get(const SecretItemRef& item) override;
  Result<RemoveOutcome> remove(const SecretItemRef& item) override;
};

// The label an item gets in keyring managers, e.g. "zelbra: refresh_token:ola".
std::string secret_item_label(const SecretItemRef& item);

}  // namespace zelbra::platform
