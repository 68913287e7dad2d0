// The LiveKit FFI library, loaded with dlopen: one per process, since the library keeps
// a single server with a single event callback. Requests are protobuf messages; their
// answers come back synchronously, and asynchronous work completes later as events,
// matched by `async_id`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace livekit::proto {
class FfiRequest;
class FfiResponse;
}  // namespace livekit::proto

namespace zelbra::livekit {

class FfiLibrary {
 public:
  // Called on the library's own threads with one serialized `FfiEvent`; the bytes are
  // valid only during the call. It must not block, and must hop elsewhere before
  // touching state that other threads own.
  using EventSink = std::function<void(std::string_view event)>;

  // Loads the library at `path`, checks its exports and starts its server, which tells
  // the media server it is the C++ SDK at `sdk_version`. With `capture_logs` the
  // library's logs arrive as events instead of going nowhere. Fails with a clear text
  // when the file is missing, is not that library, or one is already open.
  static Result<std::unique_ptr<FfiLibrary>> open(const std::string& path, EventSink sink, bool capture_logs,
                                                  const std::string& sdk_version);

  // Stops the library's server (its threads and rooms): no callback runs after it has
  // returned, not even one the library's threads started just before. Callbacks may
  // still come while it runs. Once only; the destructor calls it
  // when nobody did.
  void dispose();
  ~FfiLibrary();
  FfiLibrary(const FfiLibrary&) = delete;
  FfiLibrary& operator=(const FfiLibrary&) = delete;

  // One serialized `FfiRequest`; returns the serialized `FfiResponse`, copied out of the
  // library's buffer, whose handle is then dropped.
  Result<std::string> request(std::string_view serialized);
  // The same with messages. Refuses a request whose required fields are not all set:
  // the library aborts on those.
  Result<::livekit::proto::FfiResponse> request(const ::livekit::proto::FfiRequest& message);

  // Releases a handle the library gave out (rooms, tracks, sources, buffers).
  bool drop_handle(std::uint64_t handle);

  struct Api;

 private:
  explicit FfiLibrary(std::unique_ptr<Api> api);
  std::unique_ptr<Api> api_;
  bool disposed_ = false;
};

}  // namespace zelbra::livekit
