// The process's one client of the LiveKit FFI library: it sends requests, matches the
// library's asynchronous callbacks to the requests that wait for them by `async_id`,
// hands each room's events to that room, and forwards the library's log records into
// our log. Rooms hold it by shared_ptr, so the library is disposed only after the last
// room has gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ffi.pb.h"
#include "livekit/ffi/ffi_library.hpp"
#include "util/result.hpp"

namespace zelbra::livekit {

// Room tokens are JWTs, and the library's texts may quote a request or a signalling URL
// that carries one. Anything that looks like a token is cut to its first 8 characters.
std::string redact_secrets(std::string_view text);

// Every handle a room event gives us to own (a participant, a track publication, a track,
// a data track, a stream reader, a data packet's buffer); 0 for none is left out. The
// library keeps each until it is dropped, so each must be, used or not.
std::vector<std::uint64_t> owned_handles(const ::livekit::proto::RoomEvent& event);

// What the client hands a room: one of its events, or the library's panic text.
struct RoomSignal {
  std::optional<::livekit::proto::RoomEvent> event;
  std::string panic;
};

class FfiClient {
 public:
  // Loads the library (a bare file name is looked up along the executable's run path).
  static Result<std::shared_ptr<FfiClient>> open(const std::string& library_path);
  ~FfiClient();
  FfiClient(const FfiClient&) = delete;
  FfiClient& operator=(const FfiClient&) = delete;

  std::uint64_t next_async_id() { return next_async_id_.fetch_add(1); }

  // A request that the library answers at once.
  Result<::livekit::proto::FfiResponse> request(const ::livekit::proto::FfiRequest& request);

  // A request that completes later with a callback carrying `async_id`; waits for the
  // callback on the caller's executor, at most `bound`. `keep_alive` is held until the
  // callback has come (memory the library reads meanwhile). When nobody waits any more
  // (the bound passed, the wait was cancelled, the executor's loop is gone), `orphan`
  // gets the late callback so that whatever it hands over is not leaked: on the
  // library's thread, so it must be quick and may only make requests and drop handles.
  boost::asio::awaitable<Result<::livekit::proto::FfiEvent>> call(
      const ::livekit::proto::FfiRequest& request, std::uint64_t async_id, std::chrono::milliseconds bound,
      std::shared_ptr<const void> keep_alive = {},
      std::function<void(::livekit::proto::FfiEvent)> orphan = {});

  bool drop(std::uint64_t handle);
  // Gives back every handle a room event hands over (owned_handles) that nobody will read.
  void drop_unread(const ::livekit::proto::RoomEvent& event);

  // The room's events and the library's panic, delivered on the library's threads.
  using RoomSink = std::function<void(RoomSignal)>;
  void watch_room(std::uint64_t room_handle, RoomSink sink);
  // Once this returns the sink is not running and never runs again, so whatever it
  // holds while it runs is released where its owner releases it, not on the library's
  // thread.
  void unwatch_room(std::uint64_t room_handle);

  struct Waiter;

 private:
  // A call whose callback has not come yet. Only the waiting coroutine owns its waiter
  // (and the waiter's timer): once that coroutine is gone, with its loop or not, nothing
  // here touches the loop again.
  struct Pending {
    std::weak_ptr<Waiter> waiter;
    std::function<void(::livekit::proto::FfiEvent)> orphan;
    std::shared_ptr<const void> keep_alive;
  };

  FfiClient() = default;
  void on_event(std::string_view bytes);
  void complete(std::uint64_t async_id, ::livekit::proto::FfiEvent event);
  void forward_logs(const ::livekit::proto::LogBatch& batch);

  std::unique_ptr<FfiLibrary> library_;
  // Set while the library is being disposed: its last callbacks are ignored.
  std::atomic<bool> closing_{false};
  std::atomic<std::uint64_t> next_async_id_{1};
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Pending> pending_;
  struct Watch {
    RoomSink sink;
    // Held while the sink runs; unwatch_room takes it to wait out a running call.
    std::mutex running;
    bool gone = false;
  };
  std::unordered_map<std::uint64_t, std::shared_ptr<Watch>> rooms_;
  // Calls the sink unless the room was unwatched; false then, with `signal` untouched.
  static bool deliver(Watch& watch, RoomSignal& signal);
};

// A handle the library gave out; dropped exactly once, when this goes.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  OwnedHandle(std::shared_ptr<FfiClient> client, std::uint64_t id) : client_(std::move(client)), id_(id) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(OwnedHandle&& other) noexcept : client_(std::move(other.client_)), id_(other.id_) { other.id_ = 0; }
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      client_ = std::move(other.client_);
      id_ = other.id_;
      other.id_ = 0;
    }
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  std::uint64_t id() const { return id_; }
  explicit operator bool() const { return id_ != 0; }
  void reset() {
    if (id_ != 0 && client_) client_->drop(id_);
    id_ = 0;
  }

 private:
  std::shared_ptr<FfiClient> client_;
  std::uint64_t id_ = 0;
};

}  // namespace zelbra::livekit
