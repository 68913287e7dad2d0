/*
 * Starts the oracle program with pipes on its stdin and stdout and turns its output lines into
 * events that a test can wait for. A reader thread runs read_events from construction on, cuts the
 * output at newlines and hands each line to take_line, which stores it under the mutex. On the
 * test's thread, wait_for drains that queue and sleeps on the condition variable while nothing
 * matches. The destructor ends the program before it joins the reader, because the reader leaves
 * its loop only when the output ends or a read fails.
 */
#include "wayland/oracle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace zelbra::testing::wayland {

namespace {

using namespace std::chrono_literals;

// Long enough for GTK to leave its main loop, short enough not to hold a failing test.
constexpr auto kGraceOnExit = 5s;
// Enough to show what went wrong without flooding the test's output.
constexpr std::size_t kQuotedLineLimit = 200;

std::string errno_text(int error) { return std::strerror(error); }

// Waits for the child to end, up to `limit`; true once it has been reaped.
bool reap_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const pid_t done = waitpid(pid, nullptr, WNOHANG);
    // An error other than EINTR, such as ECHILD, counts as done too: more waiting would not change
    // it.
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

std::string_view event_name(const OracleEvent& event) {
  // The returned view points into the event's own string, so it must not outlive the event.
  const auto* name = event.if_contains("event");
  return name && name->is_string() ? std::string_view(name->get_string()) : std::string_view();
}

Result<std::unique_ptr<Oracle>> Oracle::launch() {
  const char* program = std::getenv("ZELBRA_WAYLAND_ORACLE");
  if (!program || !*program)
    return fail(ErrorKind::Unavailable, "ZELBRA_WAYLAND_ORACLE is not set (the oracle is built with the GTK app)");

  // Close-on-exec everywhere; the spawn's dup2 gives the child just its own ends.
  std::array<int, 2> to_oracle{-1, -1}, from_oracle{-1, -1};
  if (pipe2(to_oracle.data(), O_CLOEXEC) != 0) return fail("oracle: pipe: " + errno_text(errno));
  if (pipe2(from_oracle.data(), O_CLOEXEC) != 0) {
    // The two closes may overwrite errno, so it is saved first.
    const int error = errno;
    close(to_oracle[0]);
    close(to_oracle[1]);
    return fail("oracle: pipe: " + errno_text(error));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_oracle[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_oracle[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>(program), nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends. If it kept from_oracle[1] open, the reader would never see
  // the end of the output, even after the oracle had exited.
  close(to_oracle[0]);
  close(from_oracle[1]);
  // posix_spawn returns its error number, so the message uses that and not errno.
  if (spawned != 0) {
    close(to_oracle[1]);
    close(from_oracle[0]);
    return fail(std::string("oracle: cannot start ") + program + ": " + errno_text(spawned));
  }
  return std::unique_ptr<Oracle>(new Oracle(pid, to_oracle[1], from_oracle[0]));
}

Oracle::Oracle(pid_t pid, int input, int output)
    : pid_(pid), input_(input), output_(output), reader_([this] { read_events(); }) {}

Oracle::~Oracle() {
  close(input_);
  kill(pid_, SIGTERM);
  if (!reap_within(pid_, kGraceOnExit)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  // The oracle's end closed the pipe: the reader sees the end of its output.
  reader_.join();
  close(output_);
}

void Oracle::read_events() {
  std::string pending;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = read(output_, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer.data(), static_cast<std::size_t>(got));
    std::size_t start = 0;
    // One read may hold several lines or part of one. With "a\nb\nc" the loop takes "a" and "b"
    // and leaves start at 4; the erase then keeps "c" for the next read to complete.
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
      take_line(std::string_view(pending).substr(start, end - start));
      start = end + 1;
    }
    pending.erase(0, start);
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void Oracle::take_line(std::string_view line) {
  boost::system::error_code error;
  // Parsed before the lock is taken, so a waiting test is not held up by it.
  auto value = boost::json::parse(line, error);
  std::lock_guard lock(mutex_);
  if (!error && value.is_object()) {
    events_.push_back(std::move(value.as_object()));
  } else if (malformed_.empty()) {
    malformed_ = line.substr(0, kQuotedLineLimit);
    // An empty malformed_ means that no bad line has come, so an empty line needs a text of its
    // own to be noticed.
    if (malformed_.empty()) malformed_ = "(an empty line)";
  }
  changed_.notify_all();
}

Result<OracleEvent> Oracle::wait_for(const std::function<bool(const OracleEvent&)>& accepts,
                                     std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mutex_);
  for (;;) {
    // The queue is drained before the failure states are looked at, so an event that arrived ahead
    // of a bad line or the end of the output can still be returned.
    while (!events_.empty()) {
      OracleEvent event = std::move(events_.front());
      events_.pop_front();
      if (accepts(event)) return event;
    }
    if (!malformed_.empty())
      return fail(ErrorKind::Malformed, "the oracle printed a line that is not a JSON object: " + malformed_);
    if (ended_) return fail("the oracle's output ended before the awaited event (its stderr is above)");
    // An event that slips in right at the deadline gets one more pass through the queue; the
    // timeout is reported only when the queue is empty.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && events_.empty())
      return fail(ErrorKind::TimedOut,
                  "no awaited event from the oracle within " + std::to_string(timeout.count()) + " ms");
  }
}

Result<OracleEvent> Oracle::wait_ready(std::chrono::milliseconds timeout) {
  return wait_for([](const OracleEvent& event) { return event_name(event) == "ready"; }, timeout);
}

}  // namespace zelbra::testing::wayland
