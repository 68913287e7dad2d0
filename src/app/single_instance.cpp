/*
 * Keeps one running copy per user by means of a file lock and a Unix socket in the same directory.
 * acquire decides the role: the copy that gets the lock is primary and calls serve, while a later
 * one calls hand_over and sends its launch request as JSON. One connection carries one message,
 * and the sender's close marks its end. On the primary side accept_loop starts a read_one
 * coroutine for each connection, which checks the peer, reads, parses and calls on_launch. The
 * lock guards the socket's name, so that name is removed only while the lock is held.
 */
#include "app/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "util/private_dir.hpp"
#include "util/strict_json.hpp"

namespace zelbra {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::single_instance";
// Applied on both sides: hand_over refuses to send more, and read_one drops more.
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr auto kReadLimit = std::chrono::seconds(2);

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

// Both keys are required, and one non-string element rejects the whole message. An empty argv is
// accepted, and other keys are not looked at.
Result<LaunchRequest> parse_launch_request(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return fail(parsed.error());
  const auto* object = parsed->if_object();
  if (!object) return fail("expected an object");
  const auto* argv = object->if_contains("argv");
  const auto* cwd = object->if_contains("cwd");
  if (!argv || !argv->is_array()) return fail("argv must be an array of strings");
  if (!cwd || !cwd->is_string()) return fail("cwd must be a string");
  LaunchRequest request;
  for (const auto& arg : argv->get_array()) {
    if (!arg.is_string()) return fail("argv must be an array of strings");
    request.argv.emplace_back(arg.get_string());
  }
  request.cwd = cwd->get_string();
  return request;
}

std::string serialize_launch_request(const LaunchRequest& request) {
  boost::json::array argv;
  for (const auto& arg : request.argv) argv.emplace_back(arg);
  boost::json::object object;
  object["argv"] = std::move(argv);
  object["cwd"] = request.cwd;
  return json::serialize(object);
}

// Held by shared_ptr because the accept loop may still be suspended on the acceptor after the
// SingleInstance has let go of it.
struct SingleInstance::Server {
  explicit Server(asio::any_io_executor ex) : acceptor(ex) {}
  local::acceptor acceptor;
};

SingleInstance::SingleInstance(std::filesystem::path socket_path, int lock_fd, bool primary)
    : socket_path_(std::move(socket_path)), lock_fd_(lock_fd), primary_(primary) {}

SingleInstance::~SingleInstance() {
  stop_serving();
  // The name goes before the lock. In the opposite order a new copy could take the lock and bind
  // its own socket in between, and this line would delete it.
  if (primary_) ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& dir) {
  // Only this user can enter the directory, so no other user can take the lock first
  // or plant a socket of their own.
  if (auto ok = make_private_dir(dir); !ok) return fail(ok.error());
  const auto lock_path = dir / "instance.lock";
  // O_NOFOLLOW makes the open fail if the lock file is a symbolic link. O_CLOEXEC keeps the
  // descriptor, and with it the lock, from passing to programs started by exec.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("cannot open {}: {}", lock_path.string(), errno_text(errno)));
  bool primary = true;
  // The lock attempt does not wait. A signal interruption is retried, EWOULDBLOCK means another
  // copy holds the lock and makes this one secondary, and other errors are real failures.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const int err = errno;
      ::close(fd);
      return fail(fmt::format("cannot lock {}: {}", lock_path.string(), errno_text(err)));
    }
    primary = false;
    break;
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(dir / "instance.sock", primary ? fd : -1, primary));
}

Result<void> SingleInstance::hand_over(const LaunchRequest& request, std::chrono::milliseconds wait) const {
  const std::string message = serialize_launch_request(request);
  if (message.size() > kMaxMessage) return fail("launch arguments too long to hand over");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that exactly fills sun_path is refused too, because one byte must remain for the
  // terminating zero that the cleared struct provides.
  if (socket_path_.native().size() >= sizeof(address.sun_path)) return fail("instance socket path too long");
  std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.native().size());

  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string last_error;
  // The deadline is tested after each attempt, so even a wait of zero tries once. With the default
  // five seconds and 50 ms pauses there are at most about a hundred attempts.
  do {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("socket: {}", errno_text(errno)));
    // Only a failed connect is retried. Once connected, a send error ends the call, so a request
    // is not sent a second time after part of it went out.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      std::size_t sent = 0;
      while (sent < message.size()) {
        // send may take only part of the message, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          last_error = errno_text(errno);
          break;
        }
        sent += static_cast<std::size_t>(n);
      }
      ::close(fd);
      // Success means the kernel took every byte, not that the other copy accepted the request; no
      // reply is read.
      if (sent == message.size()) return {};
      return fail(fmt::format("hand-over to the running instance failed: {}", last_error));
    }
    // Saved before close, which may overwrite errno.
    last_error = errno_text(errno);
    ::close(fd);
    // The running copy may hold the lock but not listen yet: it is still starting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return fail(fmt::format("the running instance does not answer: {}", last_error));
}

namespace {

asio::awaitable<void> read_one(local::socket socket, std::function<void(LaunchRequest)> on_launch) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  // The kernel supplies the peer's user id, so it does not depend on anything in the message. A
  // failed query is treated like a mismatch.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      peer.uid != ::geteuid()) {
    log::warn(kTarget, "single-instance: hand-over from another user refused");
    co_return;
  }
  // When the two seconds pass, closing the socket ends the pending read with an error other than
  // eof, and the partial text is dropped below.
  asio::steady_timer timer(socket.get_executor(), kReadLimit);
  timer.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) socket.close();  // a peer that never finishes must not hold the slot
  });
  std::string buffer;
  // The extra byte separates a full message from an oversized one. With 65536 bytes the read goes
  // on to eof and is accepted; byte 65537 fills the buffer and the read completes without eof, so
  // the message is dropped.
  auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer, kMaxMessage + 1),
                                           asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (ec != asio::error::eof || buffer.size() > kMaxMessage) {
    log::warn(kTarget, "single-instance: incomplete hand-over dropped", {log::field("error", ec.message())});
    co_return;
  }
  auto request = parse_launch_request(buffer);
  if (!request) {
    log::warn(kTarget, "single-instance: invalid hand-over dropped", {log::field("error", request.error())});
    co_return;
  }
  on_launch(std::move(*request));
}

asio::awaitable<void> accept_loop(std::shared_ptr<SingleInstance::Server> server,
                                  std::function<void(LaunchRequest)> on_launch);

}  // namespace

Result<void> SingleInstance::serve(asio::any_io_executor executor, std::function<void(LaunchRequest)> on_launch) {
  if (!primary_) return fail("only the running instance serves hand-overs");
  ::unlink(socket_path_.c_str());  // we hold the lock, so any socket file is stale
  server_ = std::make_shared<Server>(executor);
  boost::system::error_code ec;
  server_->acceptor.open(local(), ec);
  // Each step runs only if the one before it succeeded, so ec keeps the first error. On failure
  // server_ is cleared, which leaves stop_serving nothing to do.
  if (!ec) server_->acceptor.bind(local::endpoint(socket_path_.string()), ec);
  if (!ec) server_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    server_.reset();
    return fail(fmt::format("cannot listen on {}: {}", socket_path_.string(), ec.message()));
  }
  asio::co_spawn(executor, accept_loop(server_, std::move(on_launch)), asio::detached);
  return {};
}

// Moving server_ out makes a second call return at once, as when the destructor runs after an
// explicit stop. The posted handler keeps the acceptor alive until it is closed, which happens
// only if the executor is still running.
void SingleInstance::stop_serving() {
  if (!server_) return;
  auto server = std::move(server_);
  // The acceptor belongs to the executor's thread; close it there.
  asio::post(server->acceptor.get_executor(), [server] {
    boost::system::error_code ignored;
    server->acceptor.close(ignored);
  });
}

// Clearing primary_ and lock_fd_ stops the destructor from repeating these steps, when it could
// delete the socket of the new copy or close a reused descriptor number.
void SingleInstance::release_for_restart() {
  if (primary_) ::unlink(socket_path_.c_str());
  primary_ = false;
  if (lock_fd_ >= 0) ::close(std::exchange(lock_fd_, -1));
}

namespace {

asio::awaitable<void> accept_loop(std::shared_ptr<SingleInstance::Server> server,
                                  std::function<void(LaunchRequest)> on_launch) {
  while (server->acceptor.is_open()) {
    auto [ec, socket] = co_await server->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Closing the acceptor aborts a pending accept, which ends the loop. The is_open test also
    // covers an accept that had completed just before the close; that connection is dropped.
    if (ec == asio::error::operation_aborted || !server->acceptor.is_open()) co_return;
    if (ec) {
      log::warn(kTarget, "single-instance: accept failed", {log::field("error", ec.message())});
      continue;
    }
    // Each connection is read in its own coroutine, so a slow sender does not delay the next
    // accept. on_launch is copied because the loop needs it again.
    asio::co_spawn(server->acceptor.get_executor(), read_one(std::move(socket), on_launch), asio::detached);
  }
}

}  // namespace

}  // namespace zelbra
