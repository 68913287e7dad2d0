// Where the application is installed and how a release replaces it. Each version
// has a directory of its own and one symbolic link names the version that runs:
//
//   <root>/current -> versions/0.1.19
//   <root>/versions/0.1.18/bin/zelbra-desktop
//   <root>/versions/0.1.19/bin/zelbra-desktop
//   <root>/highest-version                       (the highest version ever installed)
//
// A release is unpacked into a fresh directory beside the others, flushed, renamed
// to its version and only then published by renaming a new link over "current".
// Until that last rename nothing the running or the next launch uses has changed,
// so a failure at any step leaves the old version as it was.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "update/archive.hpp"
#include "util/result.hpp"

namespace zelbra::update {

inline constexpr std::string_view kExecutableName = "zelbra-desktop";

class InstallLayout {
 public:
  explicit InstallLayout(std::filesystem::path root) : root_(std::move(root)) {}

  // The layout the running program belongs to, from its own path
  // (<root>/versions/<version>/bin/zelbra-desktop with <root>/current a link).
  static Result<InstallLayout> of_executable(const std::filesystem::path& executable);

  const std::filesystem::path& root() const { return root_; }
  // The program a launch starts: <root>/current/bin/zelbra-desktop.
  std::filesystem::path launcher() const;

  // Unpacks the archive as `version`, runs its program once with "--version" (it must
  // print version_line(version)), makes it current and records it as the highest
  // version installed. Returns the new program's path. `version` must already have
  // been checked to be a valid version.
  Result<std::filesystem::path> install(std::string_view version, std::string_view archive_bytes,
                                        const ExtractLimits& limits = {}) const;

  // The highest version this layout ever installed (<root>/highest-version), none
  // before the first update. Fails when the file is unreadable or holds no version, so
  // a damaged record never lowers the bar.
  Result<std::optional<std::string>> highest_installed() const;
  // Raises the record to `version` when it is higher; written atomically.
  Result<void> record_installed(std::string_view version) const;

 private:
  std::filesystem::path root_;
};

}  // namespace zelbra::update
