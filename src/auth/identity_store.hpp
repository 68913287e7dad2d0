// What the application keeps on the computer between runs about who is signed in
// and which device this is: the refresh token (credential store), the device id (a
// file, with a copy in the credential store) and the last signed-in user name (a file).
// Access and ID tokens are never written anywhere.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_store.hpp"
#include "util/result.hpp"

namespace zelbra::auth {

class DeviceIdState;

inline constexpr std::string_view kKeychainService = "app.zelbra.desktop";
inline constexpr std::string_view kDeviceIdAccount = "device_id";
inline constexpr std::string_view kDeviceIdFile = "device_id";
inline constexpr std::string_view kLastUserFile = "last_user";

// "refresh_token:{user}": one item per user, so several users' tokens can coexist.
std::string refresh_token_account(std::string_view user);

// Finds the configuration directory (without creating it); fails with
// "no platform config dir available" when the platform has none.
using ConfigDirResolver = std::function<Result<std::filesystem::path>()>;
ConfigDirResolver fixed_config_dir(std::optional<std::filesystem::path> dir);

// Strips leading and trailing white space (the Unicode White_Space set).
std::string trim_text(std::string_view text);

// All operations block (file system, credential store) and hold no locks of their own.
class IdentityStore {
 public:
  IdentityStore(std::shared_ptr<platform::SecretStore> secrets, ConfigDirResolver resolve_config_dir);

  // Resolves the directory and creates it with any missing parents.
  Result<std::filesystem::path> config_dir() const;

  // The "device_id" file, else the credential store's copy (which is then written to
  // the file). Trimmed; none when neither exists.
  Result<std::optional<std::string>> load_device_id() const;
  // The file first (its failure is the operation's), then the credential store's copy
  // (best effort).
  Result<void> save_device_id(std::string_view device_id) const;
  // Empties the state, removes the file and the credential store's copy, and logs the
  // outcome. Both removals are attempted; the error names what failed.
  Result<void> clear_device_id(DeviceIdState& state) const;

  Result<void> save_refresh_token(std::string_view user, std::string_view refresh_token) const;
  Result<std::optional<std::string>> load_refresh_token(std::string_view user) const;
  // A missing item counts as success.
  Result<void> delete_refresh_token(std::string_view user) const;

  Result<void> write_last_user(std::string_view user) const;
  // None when the file is missing or holds only white space.
  Result<std::optional<std::string>> read_last_user() const;
  // A missing file counts as success.
  Result<void> clear_last_user() const;

 private:
  Result<std::filesystem::path> file_path(std::string_view name) const;
  Result<platform::SecretItemRef> open_item(std::string_view account) const;

  std::shared_ptr<platform::SecretStore> secrets_;
  ConfigDirResolver resolve_config_dir_;
};

// Whole-file replacement that a crash cannot leave half done: a temporary file in the
// same directory, flushed to disk, then renamed over the target. Exposed for tests.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content);

}  // namespace zelbra::auth
