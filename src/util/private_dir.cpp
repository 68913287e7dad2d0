/*
 * Creates a directory or accepts the one already there, then checks type and owner before it
 * touches the mode.
 */
#include "util/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace zelbra {

Result<void> make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", dir.parent_path().string(), ec.message()));
  // Created private from the start, so there is no moment in which others could look in.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
  }
  struct stat st {};
  // lstat reports a symbolic link as the link itself, so a link to a directory fails the type
  // check below.
  if (::lstat(dir.c_str(), &st) != 0) {
    return fail(fmt::format("cannot inspect {}: {}", dir.string(), std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(fmt::format("{} is not a directory owned by this user", dir.string()));
  }
  // An existing 0755 leaves 055 under the mask and is tightened; 0700 leaves 0 and needs no chmod.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(fmt::format("cannot make {} private: {}", dir.string(), std::strerror(errno)));
  }
  return {};
}

}  // namespace zelbra
