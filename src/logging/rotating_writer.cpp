#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <fmt/format.h>

#include "logging/log.hpp"
#include "logging/sink.hpp"

namespace zelbra::log {
namespace {

// The log names the user's lessons and devices: only its owner may read it. A file an
// older version left readable to others is tightened too (only regular files: the
// path may name a device).
int open_for_append(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
    ::fchmod(fd, st.st_mode & 0700);
  }
  return fd;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

void report_rotation_failure(int err) {
  write_all(STDERR_FILENO,
            fmt::format("zelbra-desktop: rotacja logu nieudana: {}\n", errno_text(err)));
}

}  // namespace

int terminal_copy_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) return fd;
  // Opening the descriptor's /proc entry makes a new open file description of the same
  // pipe or terminal, whose flags are ours alone.
  const int copy = ::open(fmt::format("/proc/self/fd/{}", fd).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  return copy >= 0 ? copy : fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<std::unique_ptr<RotatingWriter>> RotatingWriter::open(std::filesystem::path path,
                                                             std::uint64_t limit) {
  const int fd = open_for_append(path);
  if (fd < 0) return fail(fmt::format("{}: {}", path.string(), errno_text(errno)));
  struct stat st {};
  const std::uint64_t size =
      ::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  return std::unique_ptr<RotatingWriter>(new RotatingWriter(std::move(path), fd, size, limit));
}

RotatingWriter::RotatingWriter(std::filesystem::path path, int fd, std::uint64_t size,
                               std::uint64_t limit)
    : path_(std::move(path)), fd_(fd), size_(size), limit_(limit) {
  previous_path_ = path_;
  previous_path_ += ".1";
}

RotatingWriter::~RotatingWriter() { ::close(fd_); }

void RotatingWriter::rotate() {
  if (!reopen_pending_) {
    if (::rename(path_.c_str(), previous_path_.c_str()) != 0) {
      report_rotation_failure(errno);
      return;
    }
    // From here on the old handle writes to the previous generation. Should the open
    // fail, retrying the rename would only find no file to move, and rotation would
    // never succeed again; so the retry goes straight to the open.
    reopen_pending_ = true;
  }
  const int fd = open_for_append(path_);
  if (fd < 0) {
    report_rotation_failure(errno);
    return;
  }
  ::close(fd_);
  fd_ = fd;
  size_ = 0;
  reopen_pending_ = false;
}

Result<void> RotatingWriter::write(std::string_view bytes) {
  // An empty file is not rotated even for a record larger than the limit: that would
  // only replace the previous generation with nothing.
  if (size_ > 0 && size_ + bytes.size() > limit_) rotate();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) return fail("write wrote nothing");
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace zelbra::log
