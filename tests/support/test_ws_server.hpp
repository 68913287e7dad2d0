// A scriptable WebSocket server for tests, on 127.0.0.1 and a port the OS picks,
// with its own io_context on its own thread. Each connection gets a plan from the
// test: refuse the upgrade, or accept it and run a script (send texts, ping, close
// with a code, drop the TCP connection, stay silent).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zelbra::testing {

class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual boost::asio::awaitable<void> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<void> send_binary(std::string bytes) = 0;
  virtual boost::asio::awaitable<void> ping(std::string payload) = 0;
  // A Close frame with this code (0: without a status).
  virtual boost::asio::awaitable<void> close(std::uint16_t code) = 0;
  // A Close frame with this code; once the client has answered it, a reset instead of
  // an orderly end of the TCP connection, as some servers do. Needs a plan that does
  // not read.
  virtual boost::asio::awaitable<void> close_then_reset(std::uint16_t code) = 0;
  // Ends the TCP connection without a Close frame.
  virtual void drop() = 0;
  virtual boost::asio::awaitable<void> wait(std::chrono::milliseconds how_long) = 0;
};

struct WsPlan {
  // Answer the upgrade with this HTTP status instead of accepting it.
  std::optional<unsigned> refuse_status;
  // False: the server never reads, so the client's pings get no pongs at all.
  bool read = true;
  // Runs once the connection is open; afterwards the connection stays as it is.
  std::function<boost::asio::awaitable<void>(WsPeer&)> script;
};

struct WsHandshake {
  std::string target;  // path and query of the upgrade request
  std::size_t index = 0;  // 0 for the first connection
};

class TestWsServer {
 public:
  using Handler = std::function<WsPlan(const WsHandshake&)>;

  explicit TestWsServer(Handler handler);
  ~TestWsServer();
  TestWsServer(const TestWsServer&) = delete;
  TestWsServer& operator=(const TestWsServer&) = delete;

  // "http://127.0.0.1:PORT": the back-end base URL the client turns into ws://.
  std::string http_origin() const;
  std::vector<std::string> targets() const;         // upgrade targets, in order
  std::vector<std::string> received_texts() const;  // text messages from clients
  std::vector<std::string> received_pongs() const;  // payloads of Pong frames from clients
  std::size_t received_pings() const;               // Ping frames from clients

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelbra::testing
