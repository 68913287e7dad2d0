// A stand-in for the LiveKit FFI library with the habits that matter to the loader and
// the client: its dispose returns without waiting for a thread that is already
// delivering an event, as the real library's does when a thread took the callback just
// before; and a test can make it deliver an event of its choosing, on the library's own
// kind of thread, and see which handles were dropped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace {
using Callback = void (*)(const std::uint8_t* data, std::size_t len);
Callback g_callback = nullptr;
const std::uint8_t kEmptyResponse[1] = {0};
std::mutex g_mutex;
std::vector<std::uint64_t> g_dropped;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void livekit_ffi_initialize(Callback callback, bool, const char*,
                                                                   const char*) {
  g_callback = callback;
}

// Every request answers at once with an empty response, and a thread delivers one
// empty event afterwards.
__attribute__((visibility("default"))) std::uint64_t livekit_ffi_request(const std::uint8_t*, std::size_t,
                                                                         const std::uint8_t** res_ptr,
                                                                         std::size_t* res_len) {
  std::thread([callback = g_callback] { callback(kEmptyResponse, 0); }).detach();
  *res_ptr = kEmptyResponse;
  *res_len = 0;
  return 1;
}

__attribute__((visibility("default"))) bool livekit_ffi_drop_handle(std::uint64_t handle) {
  std::lock_guard lock(g_mutex);
  g_dropped.push_back(handle);
  return true;
}

__attribute__((visibility("default"))) void livekit_ffi_dispose() {}

// For tests: delivers these bytes (a serialised FfiEvent) from a thread of its own.
__attribute__((visibility("default"))) void zelbra_fake_ffi_emit(const std::uint8_t* data, std::size_t len) {
  std::thread([callback = g_callback, bytes = std::vector<std::uint8_t>(data, data + len)] {
    callback(bytes.data(), bytes.size());
  }).detach();
}

// For tests: whether this handle has been dropped.
__attribute__((visibility("default"))) bool zelbra_fake_ffi_dropped(std::uint64_t handle) {
  std::lock_guard lock(g_mutex);
  return std::find(g_dropped.begin(), g_dropped.end(), handle) != g_dropped.end();
}
}
