/*
 * Starts a program with --version as a child process and collects its standard output through a
 * pipe, all under one deadline. The reading loop ends at end of output, at the deadline or once
 * too much was printed, and keeps the reason as a problem text. After a successful start the child
 * is then waited for, and killed first if it outlives its time, so it does not stay behind as a
 * zombie.
 */
#include "update/program_version.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <optional>

extern char** environ;

namespace zelbra::update {
namespace {

// Tested after each read of at most 1024 bytes, so the text can reach 5120 bytes before reading
// stops.
constexpr std::size_t kMaxOutput = 4096;

// The exit status, or none when the program is still running at the deadline (it is
// then killed and reaped).
std::optional<int> reap(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return status;
    // Tested after waitpid, so a child that has already exited is recognised even when the
    // deadline is past.
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(10'000);
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

}  // namespace

std::string version_line(std::string_view version) { return fmt::format("zelbra-desktop {}", version); }

Result<std::string> query_program_version(const std::filesystem::path& program, std::chrono::milliseconds limit) {
  int pipe_fds[2];
  // Close-on-exec keeps the pipe ends out of the child; the copy dup2 makes on its standard output
  // does not carry the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(fmt::format("cannot run {}: {}", program.string(), std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const std::string path = program.string();
  char arg0[] = "zelbra-desktop";
  char arg1[] = "--version";
  char* argv[] = {arg0, arg1, nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number, so the message below uses that and not errno.
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  // The parent's write end has to go as well: while it is open, read cannot report end of output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return fail(fmt::format("cannot run {}: {}", path, std::strerror(spawned)));
  }

  std::string output;
  std::string problem;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (problem.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    // Less than a millisecond left counts as 0, the same value poll gives on a timeout.
    const int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      problem = "did not finish in time";
      break;
    }
    char buffer[1024];
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of output
    output.append(buffer, static_cast<std::size_t>(n));
    if (output.size() > kMaxOutput) problem = "printed too much";
  }
  ::close(pipe_fds[0]);
  // After a problem the deadline is now, so a child still running is killed at once. Otherwise it
  // has the rest of the limit to exit after closing its output.
  const auto status = reap(pid, problem.empty() ? deadline : std::chrono::steady_clock::now());
  if (!status && problem.empty()) problem = "did not finish in time";
  if (!problem.empty()) return fail(fmt::format("{} --version {}", path, problem));
  // Death by a signal is reported as 128 plus its number: SIGKILL, 9, gives 137.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return fail(fmt::format("{} --version failed (status {})", path,
                            WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status)));
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

}  // namespace zelbra::update
