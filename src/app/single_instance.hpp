// One running copy per user. The first copy holds an exclusive lock on a file in a
// private directory and listens on a Unix socket beside it; a later launch finds the
// lock taken, sends its argument list and working directory over the socket and
// exits. Unlike D-Bus name ownership this works the same with or without a session
// bus.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace zelbra {

struct LaunchRequest {
  std::vector<std::string> argv;
  std::string cwd;
};

// Reads a hand-over message: {"argv": [strings], "cwd": string}.
Result<LaunchRequest> parse_launch_request(std::string_view text);
std::string serialize_launch_request(const LaunchRequest& request);

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Creates `dir` (mode 0700) if needed and tries to take the lock. Fails when the
  // directory cannot be made safe (wrong owner or open to others) or the lock file
  // cannot be opened.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& dir);

  bool is_primary() const { return primary_; }

  // Secondary: sends the request to the running copy, retrying while it is still
  // starting up.
  Result<void> hand_over(const LaunchRequest& request,
                         std::chrono::milliseconds wait = std::chrono::seconds(5)) const;

  // Primary: listens for hand-overs on the executor; each valid one is passed to
  // on_launch on the executor's thread. Messages from another user are refused.
  Result<void> serve(boost::asio::any_io_executor executor, std::function<void(LaunchRequest)> on_launch);
  void stop_serving();

  // Just before the process execs an updated program: gives up the lock and the
  // socket's name so the new program becomes the running copy. Nothing else may
  // use this object afterwards.
  void release_for_restart();

  struct Server;  // the listening socket, shared with its accept loop

 private:
  SingleInstance(std::filesystem::path socket_path, int lock_fd, bool primary);

  std::filesystem::path socket_path_;
  int lock_fd_;
  bool primary_;
  std::shared_ptr<Server> server_;
};

}  // namespace zelbra
