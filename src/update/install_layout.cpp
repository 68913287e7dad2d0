#include "update/install_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "logging/log.hpp"
#include "update/program_version.hpp"
#include "update/version.hpp"
#include "util/text.hpp"

namespace zelbra::update {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "zelbra_desktop_lib::update";
constexpr std::string_view kHighestVersionFile = "highest-version";

std::string errno_text() { return std::strerror(errno); }

std::string random_suffix() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

Result<void> fsync_dir(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", dir.string(), errno_text()));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(fmt::format("cannot flush {}: {}", dir.string(), std::strerror(err)));
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) log::warn(kTarget, "aktualizacja: nie mozna usunac katalogu", {log::field("path", path.string()), log::field("error", ec.message())});
}

// Version directories other than the one now current and the one it replaced: the
// previous version stays so a user can go back by hand.
void prune(const fs::path& versions, const fs::path& keep_new, const fs::path& keep_old) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(versions, ec)) {
    const auto name = entry.path().filename();
    if (name == keep_new.filename() || name == keep_old.filename()) continue;
    // Also leftovers of interrupted installs; installs run one at a time.
    remove_quietly(entry.path());
  }
}

}  // namespace

Result<InstallLayout> InstallLayout::of_executable(const fs::path& executable) {
  const auto bin = executable.parent_path();
  const auto version_dir = bin.parent_path();
  const auto versions = version_dir.parent_path();
  const auto root = versions.parent_path();
  std::error_code ec;
  if (executable.filename() != kExecutableName || bin.filename() != "bin" || versions.filename() != "versions" ||
      !fs::is_symlink(root / "current", ec)) {
    return fail(fmt::format("{} is not installed as <root>/versions/<version>/bin/{} with a <root>/current link",
                            executable.string(), kExecutableName));
  }
  return InstallLayout(root);
}

fs::path InstallLayout::launcher() const { return root_ / "current" / "bin" / std::string(kExecutableName); }

Result<fs::path> InstallLayout::install(std::string_view version, std::string_view archive_bytes,
                                        const ExtractLimits& limits) const {
  const fs::path versions = root_ / "versions";
  const fs::path current = root_ / "current";
  std::error_code ec;
  const fs::path previous = fs::read_symlink(current, ec);
  if (ec) return fail(fmt::format("cannot read {}: {}", current.string(), ec.message()));

  // 1. Unpack beside the other versions, on the same file system, so the renames below
  //    are atomic.
  const fs::path staging = versions / (".incoming-" + random_suffix());
  if (::mkdir(staging.c_str(), 0755) != 0) {
    return fail(fmt::format("cannot create {}: {}", staging.string(), errno_text()));
  }
  auto abandon = [&](Failure failure) -> Result<fs::path> {
    remove_quietly(staging);
    return failure;
  };
  if (auto unpacked = extract_tar_gz(archive_bytes, staging, limits); !unpacked) return abandon(fail(unpacked.error()));

  // 2. The release must bring a program we can start.
  const fs::path program = staging / "bin" / std::string(kExecutableName);
  struct stat st {};
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return abandon(fail(fmt::format("update archive has no executable bin/{}", kExecutableName)));
  }

  //    Then it runs once: a program that does not run here, or is another version
  //    than the manifest and the signature named, never becomes current.
  auto reported = query_program_version(program);
  if (!reported) return abandon(fail(fmt::format("the new program does not run: {}", reported.error())));
  if (*reported != version_line(version)) {
    return abandon(fail(fmt::format("the new program reports \"{}\" instead of \"{}\"", text::cut(*reported, 80),
                                    version_line(version))));
  }

  // 3. Give it its version's name. A directory of that name is never the current one
  //    (only newer versions are installed), so it is a leftover and goes.
  const fs::path final_dir = versions / std::string(version);
  if (fs::exists(fs::symlink_status(final_dir, ec))) {
    if (fs::equivalent(final_dir, current, ec)) return abandon(fail(fmt::format("version {} is already current", version)));
    remove_quietly(final_dir);
  }
  if (::rename(staging.c_str(), final_dir.c_str()) != 0) {
    return abandon(fail(fmt::format("cannot move the new version into {}: {}", final_dir.string(), errno_text())));
  }
  if (auto flushed = fsync_dir(versions); !flushed) {
    remove_quietly(final_dir);
    return fail(flushed.error());
  }

  // 4. Publish: a new link renamed over "current" replaces it in one step.
  const fs::path next_link = root_ / (".current-" + random_suffix());
  const fs::path link_target = fs::path("versions") / std::string(version);
  if (::symlink(link_target.c_str(), next_link.c_str()) != 0) {
    const auto why = errno_text();
    remove_quietly(final_dir);
    return fail(fmt::format("cannot create {}: {}", next_link.string(), why));
  }
  if (::rename(next_link.c_str(), current.c_str()) != 0) {
    const auto why = errno_text();
    ::unlink(next_link.c_str());
    remove_quietly(final_dir);
    return fail(fmt::format("cannot switch {} to the new version: {}", current.string(), why));
  }
  if (auto flushed = fsync_dir(root_); !flushed) {
    // The switch happened; only its durability is in doubt.
    log::warn(kTarget, "aktualizacja: nie mozna utrwalic przelaczenia", {log::field("error", flushed.error())});
  }
  if (auto recorded = record_installed(version); !recorded) {
    log::warn(kTarget, "aktualizacja: nie mozna zapisac najwyzszej wersji", {log::field("error", recorded.error())});
  }
  prune(versions, final_dir, previous);
  return launcher();
}

Result<std::optional<std::string>> InstallLayout::highest_installed() const {
  const fs::path path = root_ / kHighestVersionFile;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (!fs::exists(fs::symlink_status(path))) return std::optional<std::string>();
    return fail(fmt::format("cannot read {}", path.string()));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (!parse_version(text)) return fail(fmt::format("{} holds no version", path.string()));
  return std::optional<std::string>(std::move(text));
}

Result<void> InstallLayout::record_installed(std::string_view version) const {
  auto highest = highest_installed();
  if (highest && *highest) {
    auto newer = is_newer(version, **highest);
    if (!newer) return fail(newer.error());
    if (!*newer) return {};
  }
  // Beside the record and renamed over it, flushed first: a crash leaves the old
  // record or the new one, never half of one.
  const fs::path path = root_ / kHighestVersionFile;
  const fs::path temp = root_ / (std::string(".") + std::string(kHighestVersionFile) + "-" + random_suffix());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(fmt::format("cannot create {}: {}", temp.string(), errno_text()));
  const std::string line = std::string(version) + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  const int err = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string why = std::strerror(written ? errno : err);
    ::unlink(temp.c_str());
    return fail(fmt::format("cannot write {}: {}", path.string(), why));
  }
  return fsync_dir(root_);
}

}  // namespace zelbra::update
