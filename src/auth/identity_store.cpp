/*
 * Keeps the device id and the last user name as small text files in the configuration directory,
 * and the refresh tokens, with a second copy of the device id, in the credential store. File
 * operations get their path from file_path, which creates the directory first, and then read,
 * atomically replace or unlink the file. Credential operations open an item and then act on it.
 * For the device id the file wins: the credential store is read only when the file is missing or
 * unreadable. Failures travel up as text in a Result.
 */
#include "auth/identity_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <random>
#include <system_error>

#include "auth/device_id.hpp"
#include "logging/log.hpp"
#include "util/text.hpp"

namespace zelbra::auth {
namespace {

constexpr std::string_view kKeychainTarget = "zelbra_desktop_lib::auth::keychain";
constexpr std::string_view kLastUserTarget = "zelbra_desktop_lib::auth::last_user";

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The whole file as text; none when it does not exist. Other failures (including
// content that is not UTF-8) come back as the cause's text.
Result<std::optional<std::string>> read_text_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return std::optional<std::string>();
    return fail(errno_text(err));
  }
  std::string content;
  std::array<char, 4096> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by asking again.
      if (errno == EINTR) continue;
      // Taken before close, which may set errno itself.
      const int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (n == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole content, since a multi-byte character may straddle two 4096-byte reads.
  if (!text::is_valid_utf8(content)) return fail("file is not valid UTF-8 text");
  return std::optional<std::string>(std::move(content));
}

// True when the file was removed, false when it did not exist. unlink, not remove:
// a directory in the file's place is an error, not something to delete.
Result<bool> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) == 0) return true;
  const int err = errno;
  if (err == ENOENT) return false;
  return fail(errno_text(err));
}

// Gives names such as ".device_id.tmp-1234-00000000000000ff". The process id lets
// remove_stale_temps find out whether the writer still lives, and the random part keeps writes
// within one process apart. The generator is per thread, so it needs no lock.
std::string temp_name_for(const std::filesystem::path& path) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".{}.tmp-{}-{:016x}", path.filename().string(), ::getpid(), rng());
}

// Temporaries of this file left by writers that died before their rename (killed, power
// cut): removed once a later write has succeeded. A live writer's are left alone.
void remove_stale_temps(const std::filesystem::path& path) {
  // Must match the pattern in temp_name_for: after this prefix come the process id, a hyphen and
  // the random part.
  const auto prefix = fmt::format(".{}.tmp-", path.filename().string());
  // An unreadable directory gives an empty range, and a failed removal is dropped: the write that
  // led here has already succeeded.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
    const auto name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const auto pid_end = name.find('-', prefix.size());
    if (pid_end == std::string::npos) continue;
    pid_t pid = 0;
    const auto* first = name.data() + prefix.size();
    const auto* last = name.data() + pid_end;
    // The whole field must be a number. An empty or overflowing one leaves pid at 0 and is skipped
    // as well; zero and negative values must not reach kill, where they mean process groups. Our
    // own id is passed over because another thread may be writing right now.
    if (std::from_chars(first, last, pid).ptr != last || pid <= 0 || pid == ::getpid()) continue;
    // Signal 0 delivers nothing and only tests for the process. Just ESRCH shows that it is gone;
    // a refusal for lack of permission means it exists, so its file stays.
    if (::kill(pid, 0) != 0 && errno == ESRCH) std::filesystem::remove(entry.path(), ec);
  }
}

// A single write may take only part of the data, so the view shrinks by what was taken until
// nothing is left. On failure the file holds an unknown part of the content, which is why the
// caller then deletes it.
Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Each entry is a whole UTF-8 sequence, not always one byte: U+00A0 is the two bytes C2 A0.
// Trimming must compare and cut whole entries, or it could split a character.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\u0085", "\u00a0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
};

}  // namespace

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view content) {
  if (!text::is_valid_utf8(content)) return fail("content is not valid UTF-8 text");
  const auto dir = path.parent_path();
  std::filesystem::path temp;
  int fd = -1;
  // O_EXCL refuses a name that already exists, so another writer's temporary is never overwritten.
  // A clash draws a new random name, eight tries in all; another error ends the write at once. The
  // temporary sits beside the target because rename works only within one file system.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = dir / temp_name_for(path);
    // 0666 before the umask: the same mode a plain write would give the file.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(errno_text(errno));
  }
  if (fd < 0) return fail(errno_text(EEXIST));

  auto written = write_all(fd, content);
  // The data must reach the disk before the rename, or a power cut could leave the target's name
  // on an incomplete file. Each step is skipped once an earlier one has failed, except close,
  // which has to run anyway to free the descriptor; the first error is the one reported.
  if (written && ::fsync(fd) != 0) written = fail(errno_text(errno));
  if (::close(fd) != 0 && written) written = fail(errno_text(errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(errno_text(errno));
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // Makes the rename itself durable; the file is already complete either way.
  if (const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  remove_stale_temps(path);
  return {};
}

std::string refresh_token_account(std::string_view user) { return fmt::format("refresh_token:{}", user); }

// The directory moves into the returned function, which gives the same answer at each call. An
// absent directory is therefore no error here, but one at every use.
ConfigDirResolver fixed_config_dir(std::optional<std::filesystem::path> dir) {
  return [dir = std::move(dir)]() -> Result<std::filesystem::path> {
    if (!dir) return fail("no platform config dir available");
    return *dir;
  };
}

// Makes full passes until one removes nothing, because a cut can expose a character already tested
// in the same pass. With " \tx" the first pass tests the tab, then cuts the space; the second cuts
// the tab; the third changes nothing and leaves "x". Text of white space alone ends up empty.
std::string trim_text(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (const auto ws : kWhiteSpace) {
      if (text.starts_with(ws)) {
        text.remove_prefix(ws.size());
        trimmed = true;
      }
      if (text.ends_with(ws)) {
        text.remove_suffix(ws.size());
        trimmed = true;
      }
    }
  }
  return std::string(text);
}

IdentityStore::IdentityStore(std::shared_ptr<platform::SecretStore> secrets, ConfigDirResolver resolve_config_dir)
    : secrets_(std::move(secrets)), resolve_config_dir_(std::move(resolve_config_dir)) {}

Result<std::filesystem::path> IdentityStore::config_dir() const {
  auto dir = resolve_config_dir_();
  if (!dir) return dir;
  std::error_code ec;
  // A directory that already exists is no error, so this can run ahead of every file operation,
  // reads and removals included.
  std::filesystem::create_directories(*dir, ec);  // mkdir mode 0777, less the umask
  if (ec) return fail(fmt::format("failed to create config dir {}: {}", dir->string(), ec.message()));
  return dir;
}

Result<std::filesystem::path> IdentityStore::file_path(std::string_view name) const {
  auto dir = config_dir();
  if (!dir) return dir;
  return *dir / name;
}

// A null store turns into an error here. The other methods touch secrets_ only after this has
// succeeded, so they need no check of their own.
Result<platform::SecretItemRef> IdentityStore::open_item(std::string_view account) const {
  if (!secrets_) return fail("no credential store available");
  return secrets_->open(kKeychainService, account);
}

// Trouble with the file is logged and not returned, so an error from here comes from the
// credential store alone.
Result<std::optional<std::string>> IdentityStore::load_device_id() const {
  if (auto path = file_path(kDeviceIdFile); !path) {
    log::warn(kKeychainTarget, "device_id file read failed — fallback to keychain", {log::field("error", path.error())});
  } else if (auto content = read_text_file(*path); !content) {
    log::warn(kKeychainTarget, "device_id file read failed — fallback to keychain",
              {log::field("error", fmt::format("{}: {}", path->string(), content.error()))});
  } else if (*content) {
    // An existing file decides even when it is blank: the result is then an empty string, not
    // none, and the credential store is not asked.
    return std::optional<std::string>(trim_text(**content));
  }

  auto item = open_item(kDeviceIdAccount);
  if (!item) return fail(fmt::format("failed to open keychain entry for device_id: {}", item.error()));
  auto secret = secrets_->get(*item);
  if (!secret) return fail(secret.error());
  if (!*secret) return std::optional<std::string>();

  // Installations from before the file existed: copy the id to the file, keep the item.
  std::string id = trim_text(**secret);
  auto path = file_path(kDeviceIdFile);
  // A failed copy does not fail the load. The id in hand is still returned, and the copy is tried
  // again on the next load that finds no readable file.
  Result<void> migrated = path ? write_file_atomically(*path, id) : Result<void>(fail(path.error()));
  if (!migrated) {
    const std::string cause = path ? fmt::format("{}: {}", path->string(), migrated.error()) : migrated.error();
    log::warn(kKeychainTarget, "device_id keychain→file migration write failed", {log::field("error", cause)});
  }
  return std::optional<std::string>(std::move(id));
}

Result<void> IdentityStore::save_device_id(std::string_view device_id) const {
  auto path = file_path(kDeviceIdFile);
  if (!path) return fail(path.error());
  // Trimmed once, so the file and the credential store receive the same text.
  const std::string id = trim_text(device_id);
  if (auto written = write_file_atomically(*path, id); !written) {
    return fail(fmt::format("failed to write device_id file {}: {}", path->string(), written.error()));
  }
  // The copy only serves a later migration; the file is what counts.
  if (auto item = open_item(kDeviceIdAccount)) {
    (void)secrets_->set(*item, id);
  }
  log::debug(kKeychainTarget, "saved device_id", {log::field("path", path->string())});
  return {};
}

Result<void> IdentityStore::clear_device_id(DeviceIdState& state) const {
  // Comes first, so the running application counts as unpaired even if both removals fail.
  state.clear();

  // Stays empty on success. A file that was already missing is success too: remove_file then
  // returns false, not an error.
  std::string file_error;
  if (auto path = file_path(kDeviceIdFile); !path) {
    file_error = path.error();
  } else if (auto removed = remove_file(*path); !removed) {
    file_error = fmt::format("failed to remove device_id file {}: {}", path->string(), removed.error());
  }

  std::string keychain_error;
  if (auto item = open_item(kDeviceIdAccount); !item) {
    keychain_error = fmt::format("failed to open keychain entry for device_id: {}", item.error());
  } else if (auto removed = secrets_->remove(*item); !removed) {
    keychain_error = removed.error();
  }

  if (file_error.empty() && keychain_error.empty()) {
    log::info(kKeychainTarget, "sparowanie urządzenia wyczyszczone — kolejne logowanie sparuje na nowo");
    return {};
  }
  // At least one text is set here. One alone is passed on as it is; two are joined with "; ".
  const std::string error = file_error.empty()      ? keychain_error
                            : keychain_error.empty() ? file_error
                                                     : fmt::format("{}; {}", file_error, keychain_error);
  log::warn(kKeychainTarget, "nie udało się usunąć zapisanego device_id", {log::field("error", error)});
  return fail(error);
}

// The token is stored exactly as given, unlike the device id and the user name, which are trimmed.
Result<void> IdentityStore::save_refresh_token(std::string_view user, std::string_view refresh_token) const {
  auto item = open_item(refresh_token_account(user));
  if (!item) return fail(fmt::format("failed to open keychain entry for refresh token: {}", item.error()));
  if (auto stored = secrets_->set(*item, refresh_token); !stored) {
    return fail(fmt::format("failed to write refresh token to keychain: {}", stored.error()));
  }
  return {};
}

Result<std::optional<std::string>> IdentityStore::load_refresh_token(std::string_view user) const {
  auto item = open_item(refresh_token_account(user));
  if (!item) return fail(fmt::format("failed to open keychain entry for refresh token: {}", item.error()));
  return secrets_->get(*item);
}

Result<void> IdentityStore::delete_refresh_token(std::string_view user) const {
  auto item = open_item(refresh_token_account(user));
  if (!item) return fail(fmt::format("failed to open keychain entry for refresh token: {}", item.error()));
  if (auto removed = secrets_->remove(*item); !removed) return fail(removed.error());
  return {};
}

// A blank name is written as an empty file, which read_last_user then reports as none.
Result<void> IdentityStore::write_last_user(std::string_view user) const {
  auto path = file_path(kLastUserFile);
  if (!path) return fail(path.error());
  if (auto written = write_file_atomically(*path, trim_text(user)); !written) {
    return fail(fmt::format("failed to write last_user file {}: {}", path->string(), written.error()));
  }
  log::debug(kLastUserTarget, "saved last_preferred_username", {log::field("path", path->string())});
  return {};
}

Result<std::optional<std::string>> IdentityStore::read_last_user() const {
  auto path = file_path(kLastUserFile);
  if (!path) return fail(path.error());
  auto content = read_text_file(*path);
  if (!content) return fail(fmt::format("failed to read last_user file {}: {}", path->string(), content.error()));
  if (!*content) return std::optional<std::string>();
  std::string user = trim_text(**content);
  if (user.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(user));
}

Result<void> IdentityStore::clear_last_user() const {
  auto path = file_path(kLastUserFile);
  if (!path) return fail(path.error());
  if (auto removed = remove_file(*path); !removed) {
    return fail(fmt::format("failed to remove last_user file {}: {}", path->string(), removed.error()));
  }
  return {};
}

}  // namespace zelbra::auth
