// A stand-in for the LiveKit FFI library with the one habit that matters to the loader:
// its dispose returns without waiting for a thread that is already delivering an event,
// as the real library's does when a thread took the callback just before.
#include <cstddef>
#include <cstdint>
#include <thread>

namespace {
using Callback = void (*)(const std::uint8_t* data, std::size_t len);
Callback g_callback = nullptr;
const std::uint8_t kEmptyResponse[1] = {0};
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

__attribute__((visibility("default"))) bool livekit_ffi_drop_handle(std::uint64_t) { return true; }

__attribute__((visibility("default"))) void livekit_ffi_dispose() {}
}
