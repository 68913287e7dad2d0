/*
 * Replaces the running process with another program under the same arguments, and reports the
 * current executable and the build's update key. restart() checks the program, rebuilds argv from
 * own_arguments(), runs the hook and execs, returning only on failure.
 */
#include "platform/linux/base/restarter_linux.hpp"

#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace zelbra::platform {
namespace {

// The arguments this process was started with, from the kernel's copy.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Each argument ends in a NUL: "app\0-v\0" gives "app" from 0 and "-v" from 4, then start
  // reaches 7, the size. Empty arguments are kept.
  while (start < raw.size()) {
    auto end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("cannot find the running program: {}", ec.message()));
  return path;
}

std::string update_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
#error "unknown architecture: add its update platform key"
#endif
}

Result<void> ExecRestarter::restart(const std::filesystem::path& program) {
  // Comes before the hook, so a missing or non-executable program fails with nothing released yet.
  if (::access(program.c_str(), X_OK) != 0) {
    return fail(fmt::format("cannot start {}: {}", program.string(), std::strerror(errno)));
  }
  auto args = own_arguments();
  // If the kernel's copy could not be read the list is empty, and front() needs an element.
  if (args.empty()) args.emplace_back();
  args.front() = program.string();
  // The pointers borrow from args, which must not change before execv.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  if (before_exec_) before_exec_();
  // Nothing but the standard streams crosses into the new program: sockets, the log
  // file and the old lock file would otherwise stay open in it.
  ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv fails; the hook has run by then.
  return fail(fmt::format("cannot start {}: {}", program.string(), std::strerror(errno)));
}

}  // namespace zelbra::platform
