#include "livekit/ffi/ffi_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <regex>
#include <utility>
#include <vector>

#include "logging/log.hpp"

namespace zelbra::livekit {

namespace asio = boost::asio;
namespace proto = ::livekit::proto;

namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::livekit";
// Sent to the media server as the SDK's name and version.
constexpr const char* kSdkVersion = "zelbra-desktop";

// The `async_id` of a callback event, whichever callback it is: every one of them
// carries the field under that name.
std::optional<std::uint64_t> async_id_of(const proto::FfiEvent& event) {
  const auto* oneof = event.GetDescriptor()->FindOneofByName("message");
  if (oneof == nullptr) return std::nullopt;
  const auto* reflection = event.GetReflection();
  const auto* field = reflection->GetOneofFieldDescriptor(event, oneof);
  if (field == nullptr || field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE)
    return std::nullopt;
  const auto& inner = reflection->GetMessage(event, field);
  const auto* id = inner.GetDescriptor()->FindFieldByName("async_id");
  if (id == nullptr || id->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_UINT64) return std::nullopt;
  return inner.GetReflection()->GetUInt64(inner, id);
}

log::Level level_of(proto::LogLevel level) {
  switch (level) {
    case proto::LOG_ERROR: return log::Level::Error;
    case proto::LOG_WARN: return log::Level::Warn;
    case proto::LOG_INFO: return log::Level::Info;
    case proto::LOG_DEBUG: return log::Level::Debug;
    case proto::LOG_TRACE: return log::Level::Trace;
  }
  return log::Level::Info;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  // A JWT (three base64url parts, the first one a JSON object), or whatever follows
  // "access_token=" in a URL.
  static const std::regex secret(R"((eyJ[A-Za-z0-9_-]{2,}\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*)|(access_token=)([^&\s"']+))");
  std::string out;
  out.reserve(text.size());
  auto begin = std::cregex_iterator(text.data(), text.data() + text.size(), secret);
  const char* copied = text.data();
  for (auto it = begin; it != std::cregex_iterator(); ++it) {
    const auto& match = *it;
    out.append(copied, match[0].first);
    if (match[1].matched) {
      out.append(match[1].first, match[1].first + 8).append("…");
    } else {
      out.append(match[2].first, match[2].second);
      const auto value = std::string_view(match[3].first, static_cast<std::size_t>(match[3].length()));
      out.append(value.substr(0, std::min<std::size_t>(8, value.size()))).append("…");
    }
    copied = match[0].second;
  }
  out.append(copied, text.data() + text.size());
  return out;
}

struct FfiClient::Waiter {
  explicit Waiter(asio::any_io_executor executor) : executor(executor), timer(executor) {}
  asio::any_io_executor executor;
  asio::steady_timer timer;
  // Both touched on `executor` only.
  std::optional<proto::FfiEvent> event;
  // Given up after its callback was already posted here: the post hands it to the orphan.
  bool abandoned = false;
};

Result<std::shared_ptr<FfiClient>> FfiClient::open(const std::string& library_path) {
  std::shared_ptr<FfiClient> client(new FfiClient());
  // The library is disposed in the destructor before any member goes, so the raw
  // pointer outlives every callback.
  FfiClient* raw = client.get();
  auto library = FfiLibrary::open(
      library_path, [raw](std::string_view bytes) { raw->on_event(bytes); }, /*capture_logs=*/true, kSdkVersion);
  if (!library) return library.failure();
  client->library_ = std::move(*library);
  return client;
}

FfiClient::~FfiClient() {
  // The library stays reachable while it is disposed: its last callbacks still arrive
  // then, and are ignored. Nothing runs after dispose has returned, so the calls still
  // pending (and the memory they keep alive for the library) can go with the members.
  closing_.store(true);
  if (library_) library_->dispose();
}

Result<proto::FfiResponse> FfiClient::request(const proto::FfiRequest& request) {
  return library_->request(request);
}

bool FfiClient::drop(std::uint64_t handle) { return library_->drop_handle(handle); }

std::vector<std::uint64_t> owned_handles(const proto::RoomEvent& event) {
  std::uint64_t id = 0;
  switch (event.message_case()) {
    case proto::RoomEvent::kParticipantConnected:
      id = event.participant_connected().info().handle().id();
      break;
    case proto::RoomEvent::kTrackPublished:
      id = event.track_published().publication().handle().id();
      break;
    case proto::RoomEvent::kLocalTrackRepublished:
      id = event.local_track_republished().publication_handle();
      break;
    case proto::RoomEvent::kTrackSubscribed:
      id = event.track_subscribed().track().handle().id();
      break;
    case proto::RoomEvent::kDataTrackPublished:
      id = event.data_track_published().track().handle().id();
      break;
    case proto::RoomEvent::kByteStreamOpened:
      id = event.byte_stream_opened().reader().handle().id();
      break;
    case proto::RoomEvent::kTextStreamOpened:
      id = event.text_stream_opened().reader().handle().id();
      break;
    case proto::RoomEvent::kDataPacketReceived:
      if (event.data_packet_received().has_user()) id = event.data_packet_received().user().data().handle().id();
      break;
    default:
      break;
  }
  if (id == 0) return {};
  return {id};
}

void FfiClient::drop_unread(const proto::RoomEvent& event) {
  for (auto handle : owned_handles(event)) drop(handle);
}

asio::awaitable<Result<proto::FfiEvent>> FfiClient::call(const proto::FfiRequest& request, std::uint64_t async_id,
                                                         std::chrono::milliseconds bound,
                                                         std::shared_ptr<const void> keep_alive,
                                                         std::function<void(proto::FfiEvent)> orphan) {
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(executor);
  {
    // Registered before the request goes out: the callback may come before it returns.
    std::lock_guard lock(mutex_);
    pending_[async_id] = Pending{waiter, std::move(orphan), std::move(keep_alive)};
  }
  auto answer = this->request(request);
  if (!answer) {
    std::lock_guard lock(mutex_);
    pending_.erase(async_id);
    co_return answer.failure();
  }
  bool cancelled = false;
  if (!waiter->event) {
    waiter->timer.expires_after(bound);
    auto [error] = co_await waiter->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    cancelled = error == asio::error::operation_aborted;
  }
  if (!waiter->event) {
    bool posted_already = false;
    {
      std::lock_guard lock(mutex_);
      if (auto it = pending_.find(async_id); it != pending_.end()) {
        it->second.waiter.reset();  // the callback goes to the orphan handler
      } else {
        posted_already = true;
      }
    }
    if (posted_already) waiter->abandoned = true;
    if (cancelled) co_return fail(ErrorKind::Cancelled, "LiveKit FFI: the wait was cancelled");
    co_return fail(ErrorKind::TimedOut,
                   fmt::format("LiveKit FFI: no answer within {} ms", std::chrono::milliseconds(bound).count()));
  }
  co_return std::move(*waiter->event);
}

void FfiClient::watch_room(std::uint64_t room_handle, RoomSink sink) {
  auto watch = std::make_shared<Watch>();
  watch->sink = std::move(sink);
  std::lock_guard lock(mutex_);
  rooms_[room_handle] = std::move(watch);
}

void FfiClient::unwatch_room(std::uint64_t room_handle) {
  std::shared_ptr<Watch> watch;
  {
    std::lock_guard lock(mutex_);
    auto it = rooms_.find(room_handle);
    if (it == rooms_.end()) return;
    watch = std::move(it->second);
    rooms_.erase(it);
  }
  std::lock_guard running(watch->running);
  watch->gone = true;
  watch->sink = nullptr;
}

bool FfiClient::deliver(Watch& watch, RoomSignal& signal) {
  std::lock_guard running(watch.running);
  if (watch.gone) return false;
  watch.sink(std::move(signal));
  return true;
}

// On the library's threads; must not throw (the loader catches) and must not block.
void FfiClient::on_event(std::string_view bytes) {
  // Dispose drops every handle and ends every room; what it still reports has no reader.
  if (closing_.load()) return;
  proto::FfiEvent event;
  if (!event.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    log::warn(kTarget, "LiveKit FFI: an event could not be read", {log::field("bytes", bytes.size())});
    return;
  }
  switch (event.message_case()) {
    case proto::FfiEvent::kRoomEvent: {
      std::shared_ptr<Watch> watch;
      {
        std::lock_guard lock(mutex_);
        if (auto it = rooms_.find(event.room_event().room_handle()); it != rooms_.end()) watch = it->second;
      }
      RoomSignal signal{std::move(*event.mutable_room_event()), {}};
      // Nobody watches (or the room was unwatched meanwhile): its handles go here.
      if (!watch || !deliver(*watch, signal)) drop_unread(*signal.event);
      return;
    }
    case proto::FfiEvent::kLogs:
      forward_logs(event.logs());
      return;
    case proto::FfiEvent::kPanic: {
      auto text = redact_secrets(event.panic().message());
      log::error(kTarget, "LiveKit FFI panicked", {log::field("message", text)});
      std::vector<std::shared_ptr<Watch>> watches;
      {
        std::lock_guard lock(mutex_);
        for (auto& [handle, watch] : rooms_) watches.push_back(watch);
      }
      for (auto& watch : watches) {
        RoomSignal signal{std::nullopt, text};
        deliver(*watch, signal);
      }
      return;
    }
    default:
      break;
  }
  if (auto id = async_id_of(event)) {
    complete(*id, std::move(event));
  } else {
    log::trace(kTarget, "LiveKit FFI event ignored", {log::field("case", static_cast<int>(event.message_case()))});
  }
}

void FfiClient::complete(std::uint64_t async_id, proto::FfiEvent event) {
  Pending pending;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(async_id);
    if (it == pending_.end()) return;
    pending = std::move(it->second);
    pending_.erase(it);
  }
  // A live waiter keeps its loop's executor usable; without one the loop may be gone.
  auto waiter = pending.waiter.lock();
  if (!waiter) {
    if (pending.orphan) pending.orphan(std::move(event));
    return;
  }
  // The waiter moves into the handler: were this thread left holding it, the waiting
  // coroutine could finish and its loop be destroyed first, and the waiter's timer would
  // then be destroyed here, on a loop that is gone.
  auto executor = waiter->executor;
  asio::post(executor, [waiter = std::move(waiter), orphan = std::move(pending.orphan),
                        event = std::move(event)]() mutable {
    if (waiter->abandoned) {
      if (orphan) orphan(std::move(event));
      return;
    }
    waiter->event = std::move(event);
    waiter->timer.cancel();
  });
}

void FfiClient::forward_logs(const proto::LogBatch& batch) {
  for (const auto& record : batch.records()) {
    const auto level = level_of(record.level());
    // Cheap check first: the library logs a lot at debug and trace.
    if (!log::enabled(level, record.target())) continue;
    log::write(level, record.target(), redact_secrets(record.message()));
  }
}

}  // namespace zelbra::livekit
