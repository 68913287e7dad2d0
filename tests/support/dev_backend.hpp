// The development back end (devstack/backend) as a child process on a free loopback
// port, for end-to-end tests. Stopped (SIGTERM) when the object goes away.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace zelbra::testing {

class DevBackend {
 public:
  DevBackend(const std::string& source_dir, const std::string& keycloak_url) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {source_dir + "/devstack/backend/run.sh", "--port", "0", "--keycloak-url",
                                     keycloak_url};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // The control API's secret for this back end alone.
    std::random_device random;
    for (int i = 0; i < 4; ++i) secret_ += std::to_string(random());
    std::string secret_var = "ZELBRA_DEV_CONTROL_SECRET=" + secret_;
    std::vector<char*> env;
    for (char** var = environ; *var; ++var) {
      if (!std::string_view(*var).starts_with("ZELBRA_DEV_CONTROL_SECRET=")) env.push_back(*var);
    }
    env.push_back(secret_var.data());
    env.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the development back end");
    }
    stream_ = ::fdopen(out[0], "r");
    FILE* stream = stream_;
    char line[512] = {};
    const std::string prefix = "zelbra dev backend listening on ";
    while (std::fgets(line, sizeof(line), stream)) {
      std::string text(line);
      if (text.starts_with(prefix)) {
        url_ = text.substr(prefix.size());
        while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
        break;
      }
    }
    // The pipe stays open: a write to a closed pipe would kill the back end.
    if (url_.empty()) {
      stop();
      throw std::runtime_error("the development back end did not start");
    }
  }
  ~DevBackend() { stop(); }
  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

  const std::string& url() const { return url_; }
  // For the header X-Zelbra-Dev-Secret of the control API.
  const std::string& control_secret() const { return secret_; }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (stream_) std::fclose(std::exchange(stream_, nullptr));
  }
  pid_t pid_ = -1;
  FILE* stream_ = nullptr;
  std::string url_;
  std::string secret_;
};

}  // namespace zelbra::testing
