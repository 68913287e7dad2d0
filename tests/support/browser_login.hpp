// Plays the student in the system browser: runs web/scripts/browser-login.mjs (headless
// Chromium signing in on Keycloak's page) without blocking the caller, since the
// sign-in listener has to keep serving while the browser works.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "util/result.hpp"

extern char** environ;

namespace zelbra::testing {

class Browser {
 public:
  Browser(std::string user, std::string password, std::filesystem::path screenshot)
      : user_(std::move(user)), password_(std::move(password)), screenshot_(std::move(screenshot)) {}
  ~Browser() {
    if (waiter_.joinable()) waiter_.join();
  }

  Result<void> open(const std::string& url) {
    opened_url = url;
    const std::string script = std::string(ZELBRA_SOURCE_DIR) + "/web/scripts/browser-login.mjs";
    std::vector<std::string> args = {"node", script, url, user_, password_, screenshot_.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "node", nullptr, nullptr, argv.data(), environ) != 0) return fail("cannot start node");
    waiter_ = std::thread([this, pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
      exit_status = status;
    });
    return {};
  }

  std::string opened_url;
  std::atomic<int> exit_status{-1};

 private:
  std::string user_, password_;
  std::filesystem::path screenshot_;
  std::thread waiter_;
};

}  // namespace zelbra::testing
