#include "livekit/ffi/ffi_library.hpp"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>

#include "ffi.pb.h"

// The shipped header declares only the request and drop functions; these two are
// exported as well (checked at build time with nm), so they are declared here, and
// all four are looked up by name rather than linked.
extern "C" {
using LiveKitFfiCallback = void (*)(const std::uint8_t* data, std::size_t len);
using LiveKitFfiInitialize = void (*)(LiveKitFfiCallback callback, bool capture_logs, const char* sdk,
                                      const char* sdk_version);
using LiveKitFfiRequest = std::uint64_t (*)(const std::uint8_t* data, std::size_t len,
                                            const std::uint8_t** res_ptr, std::size_t* res_len);
using LiveKitFfiDropHandle = bool (*)(std::uint64_t handle);
using LiveKitFfiDispose = void (*)();
}

namespace zelbra::livekit {

struct FfiLibrary::Api {
  void* handle = nullptr;
  LiveKitFfiInitialize initialize = nullptr;
  LiveKitFfiRequest request = nullptr;
  LiveKitFfiDropHandle drop_handle = nullptr;
  LiveKitFfiDispose dispose = nullptr;
  EventSink sink;
};

namespace {

constexpr std::uint64_t kInvalidHandle = 0;

// The library's callback takes no context pointer, so the open library is found here.
// Set before initialize, cleared after dispose has returned.
std::atomic<FfiLibrary::Api*> g_active{nullptr};
// Callbacks running now. The library's dispose does not wait for them: a thread that
// took the callback just before it may call it afterwards, so dispose waits here until
// the last one has left the sink.
std::atomic<int> g_in_callback{0};
std::mutex g_open_mutex;

extern "C" void on_ffi_event(const std::uint8_t* data, std::size_t len) noexcept {
  // Counted before the library is looked up, so dispose either sees this call or the
  // call sees the library gone.
  g_in_callback.fetch_add(1);
  FfiLibrary::Api* api = g_active.load();
  if (api != nullptr && api->sink) {
    try {
      api->sink(std::string_view(reinterpret_cast<const char*>(data), len));
    } catch (...) {
      // An exception must not unwind into the library's threads; the sink owns its errors.
    }
  }
  g_in_callback.fetch_sub(1);
}

template <class F>
bool look_up(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

}  // namespace

Result<std::unique_ptr<FfiLibrary>> FfiLibrary::open(const std::string& path, EventSink sink, bool capture_logs,
                                                     const std::string& sdk_version) {
  std::lock_guard lock(g_open_mutex);
  if (g_active.load() != nullptr) return fail("LiveKit FFI: the library is already open in this process");
  auto api = std::make_unique<Api>();
  api->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (api->handle == nullptr) {
    const char* why = dlerror();
    return fail(ErrorKind::Unavailable, std::string("LiveKit FFI: cannot load ") + path + ": " +
                                            (why != nullptr ? why : "unknown error"));
  }
  if (!look_up(api->handle, "livekit_ffi_initialize", api->initialize) ||
      !look_up(api->handle, "livekit_ffi_request", api->request) ||
      !look_up(api->handle, "livekit_ffi_drop_handle", api->drop_handle) ||
      !look_up(api->handle, "livekit_ffi_dispose", api->dispose)) {
    dlclose(api->handle);
    return fail(ErrorKind::Unavailable, "LiveKit FFI: " + path + " lacks the FFI functions");
  }
  api->sink = std::move(sink);
  g_active.store(api.get());
  api->initialize(&on_ffi_event, capture_logs, "cpp", sdk_version.c_str());
  return std::unique_ptr<FfiLibrary>(new FfiLibrary(std::move(api)));
}

FfiLibrary::FfiLibrary(std::unique_ptr<Api> api) : api_(std::move(api)) {}

void FfiLibrary::dispose() {
  std::lock_guard lock(g_open_mutex);
  if (disposed_) return;
  disposed_ = true;
  api_->dispose();
  g_active.store(nullptr);
  // Sinks never block, so this is short; a callback from this very thread has returned.
  while (g_in_callback.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

FfiLibrary::~FfiLibrary() {
  dispose();
  // No dlclose: the library's runtime may leave thread-local destructors behind, and
  // unmapping their code under them would crash at thread exit.
}

Result<std::string> FfiLibrary::request(std::string_view serialized) {
  const std::uint8_t* response = nullptr;
  std::size_t response_len = 0;
  const std::uint64_t handle = api_->request(reinterpret_cast<const std::uint8_t*>(serialized.data()),
                                             serialized.size(), &response, &response_len);
  if (handle == kInvalidHandle) return fail("LiveKit FFI: the request was refused");
  // The buffer belongs to the handle: copy it before dropping the handle.
  std::string copy(reinterpret_cast<const char*>(response), response_len);
  api_->drop_handle(handle);
  return copy;
}

Result<::livekit::proto::FfiResponse> FfiLibrary::request(const ::livekit::proto::FfiRequest& message) {
  if (!message.IsInitialized()) {
    return fail(ErrorKind::Malformed, "LiveKit FFI: request lacks required fields: " +
                                          message.InitializationErrorString());
  }
  std::string bytes;
  if (!message.SerializeToString(&bytes)) return fail("LiveKit FFI: the request could not be serialized");
  auto answer = request(bytes);
  if (!answer) return answer.failure();
  ::livekit::proto::FfiResponse response;
  if (!response.ParseFromString(*answer)) {
    return fail(ErrorKind::Malformed, "LiveKit FFI: the response could not be read");
  }
  return response;
}

bool FfiLibrary::drop_handle(std::uint64_t handle) { return api_->drop_handle(handle); }

}  // namespace zelbra::livekit
