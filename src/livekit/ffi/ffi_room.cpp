#include "livekit/ffi/ffi_room.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "logging/log.hpp"
#include "net/room_url.hpp"

namespace zelbra::livekit {

namespace asio = boost::asio;
namespace proto = ::livekit::proto;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "zelbra_desktop_lib::livekit";
// Events waiting for the room manager; beyond this, incoming data packets are dropped.
constexpr std::size_t kMaxQueuedEvents = 2048;

// One published screen track and what the library gave out for it.
struct Published {
  // The id the room manager knows it by: the first sid it had, kept for the track's life.
  std::string id;
  // The server's sid now: after a full reconnect the library publishes the track again
  // under a new one.
  std::string sid;
  OwnedHandle source;
  OwnedHandle track;
  OwnedHandle publication;
};

std::string event_name(const proto::RoomEvent& event) {
  const auto* oneof = event.GetDescriptor()->FindOneofByName("message");
  const auto* field = oneof ? event.GetReflection()->GetOneofFieldDescriptor(event, oneof) : nullptr;
  return field ? field->name() : "unknown";
}

// Every handle in a connect answer is ours, the other participants' included; the room
// keeps only its own and its local participant's.
void drop_participants(FfiClient& client, const proto::ConnectCallback::Result& result) {
  for (const auto& other : result.participants()) {
    client.drop(other.participant().handle().id());
    for (const auto& publication : other.publications()) client.drop(publication.handle().id());
  }
}

proto::FfiRequest disconnect_request(std::uint64_t room_handle, std::uint64_t async_id) {
  proto::FfiRequest request;
  auto& disconnect = *request.mutable_disconnect();
  disconnect.set_room_handle(room_handle);
  disconnect.set_request_async_id(async_id);
  disconnect.set_reason(proto::CLIENT_INITIATED);
  return request;
}

// Leaves without waiting for the answer (nobody is left to wait for it).
void send_disconnect(FfiClient& client, std::uint64_t room_handle) {
  (void)client.request(disconnect_request(room_handle, client.next_async_id()));
}

Result<void> ready_for_events(FfiClient& client, std::uint64_t room_handle) {
  proto::FfiRequest request;
  request.mutable_ready_for_room_event()->set_room_handle(room_handle);
  auto answer = client.request(request);
  if (!answer) return answer.failure();
  return {};
}

// A room whose connect answer came after nobody waited for it any more: it is told we
// are ready (or it would be closed noisily later), then left.
void release_late_room(const std::shared_ptr<FfiClient>& client, const proto::FfiEvent& late) {
  if (!late.connect().has_result()) return;
  const auto& result = late.connect().result();
  const auto room = result.room().handle().id();
  (void)ready_for_events(*client, room);
  send_disconnect(*client, room);
  drop_participants(*client, result);
  client->drop(result.local_participant().handle().id());
  client->drop(room);
  log::info(kTarget, "LiveKit room connected after the join was given up; left it");
}

}  // namespace

struct FfiRoom::State {
  std::atomic<media::ConnectionState> connection{media::ConnectionState::Disconnected};

  // On the executor the room was connected on only.
  std::optional<asio::steady_timer> wake;
  std::deque<media::RoomEvent> events;
  bool ended = false;
  bool closed = false;
  OwnedHandle room;
  OwnedHandle participant;
  // For handles that room events hand over (the room's sink may not own the client).
  std::weak_ptr<FfiClient> client;

  // Any thread (the frame pump reads it).
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<Published>> published;

  std::shared_ptr<Published> find(std::string_view id) const {
    std::lock_guard lock(mutex);
    auto it = std::find_if(published.begin(), published.end(), [&](const auto& p) { return p->id == id; });
    return it == published.end() ? nullptr : *it;
  }
  std::shared_ptr<Published> take(std::string_view id) {
    std::lock_guard lock(mutex);
    auto it = std::find_if(published.begin(), published.end(), [&](const auto& p) { return p->id == id; });
    if (it == published.end()) return nullptr;
    auto taken = std::move(*it);
    published.erase(it);
    return taken;
  }

  std::string sid_of(const Published& published) const {
    std::lock_guard lock(mutex);
    return published.sid;
  }

  // The server took the track with this sid down: the publication is gone.
  void library_unpublished(const std::string& sid) {
    std::lock_guard lock(mutex);
    std::erase_if(published, [&](const auto& p) { return p->sid == sid; });
  }
  // After a full reconnect the library published the track again, from the same source,
  // under a new sid and a new publication handle. The old sid is unknown to the server
  // now: unpublishing by it would leave the screen shared.
  void library_republished(const std::string& previous_sid, const std::string& sid, OwnedHandle publication) {
    std::lock_guard lock(mutex);
    auto it = std::find_if(published.begin(), published.end(), [&](const auto& p) { return p->sid == previous_sid; });
    if (it == published.end()) return;  // not ours, or unpublished meanwhile: the handle goes
    log::info(kTarget, "screen track published again after a reconnection",
              {log::field("id", (*it)->id), log::field("sid", sid)});
    (*it)->sid = sid;
    (*it)->publication = std::move(publication);
  }

  // Data packets dropped because the queue was full, for the log.
  std::uint64_t data_dropped = 0;

  // On the executor. The queue is bounded: a participant flooding the data channel
  // faster than the room manager reads loses its packets, never the connection's own
  // events and never this process's memory.
  void push(media::RoomEvent event) {
    if (closed || ended) return;
    if (std::holds_alternative<media::room_event::Disconnected>(event)) {
      connection = media::ConnectionState::Disconnected;
      ended = true;
    }
    if (events.size() >= kMaxQueuedEvents && std::holds_alternative<media::room_event::DataReceived>(event)) {
      if (++data_dropped % 1000 == 1)
        log::warn(kTarget, "room events queue full — dropping data packets", {log::field("dropped", data_dropped)});
      return;
    }
    events.push_back(std::move(event));
    if (wake) wake->cancel();
  }
};

FfiRoom::FfiRoom(std::shared_ptr<FfiClient> client, FfiRoomTimings timings)
    : client_(std::move(client)), timings_(timings), state_(std::make_shared<State>()) {}

FfiRoom::~FfiRoom() {
  if (!state_->room) return;
  client_->unwatch_room(state_->room.id());
  if (!state_->closed) send_disconnect(*client_, state_->room.id());
}

namespace {

// Turns one of the library's room events into ours, on the library's thread. Data is
// copied out and its buffer given back at once.
std::optional<media::RoomEvent> translate(FfiClient& client, proto::RoomEvent& event,
                                          std::atomic<media::ConnectionState>& connection) {
  using media::ConnectionState;
  switch (event.message_case()) {
    case proto::RoomEvent::kConnectionStateChanged:
      switch (event.connection_state_changed().state()) {
        case proto::CONN_CONNECTED:
          // The connect answer already said so; a later one follows a reconnection.
          connection = ConnectionState::Connected;
          return std::nullopt;
        case proto::CONN_RECONNECTING:
          connection = ConnectionState::Reconnecting;
          return std::nullopt;
        case proto::CONN_DISCONNECTED:
          connection = ConnectionState::Disconnected;
          return std::nullopt;
      }
      return std::nullopt;
    case proto::RoomEvent::kDisconnected:
      return media::room_event::Disconnected{proto::DisconnectReason_Name(event.disconnected().reason())};
    case proto::RoomEvent::kReconnecting:
      connection = ConnectionState::Reconnecting;
      return media::room_event::Reconnecting{};
    case proto::RoomEvent::kReconnected:
      connection = ConnectionState::Connected;
      return media::room_event::Reconnected{};
    case proto::RoomEvent::kDataPacketReceived: {
      auto& packet = *event.mutable_data_packet_received();
      if (!packet.has_user()) return media::room_event::Other{"data_packet_received"};
      const auto& buffer = packet.user().data();
      std::string payload(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(buffer.data().data_ptr())),
                          static_cast<std::size_t>(buffer.data().data_len()));
      client.drop(buffer.handle().id());
      // The sender as the packet names it: it may come before the room announces them.
      return media::room_event::DataReceived{std::move(payload), std::move(*packet.mutable_participant_identity())};
    }
    default:
      // Participants and tracks are known by identity and sid here: the handles the
      // event hands over are given back at once, or the library keeps them for good.
      client.drop_unread(event);
      return media::room_event::Other{event_name(event)};
  }
}

}  // namespace

asio::awaitable<Result<media::RoomInfo>> FfiRoom::connect(std::string url, std::string token) {
  if (state_->room || state_->closed) co_return fail("connect called twice on one room");
  // The token goes out with the first request: never over an unencrypted link to another host.
  if (auto allowed = net::check_room_url(url); !allowed) co_return allowed.failure();
  auto executor = co_await asio::this_coro::executor;
  state_->wake.emplace(executor);
  state_->client = client_;

  const auto async_id = client_->next_async_id();
  proto::FfiRequest request;
  auto& connect = *request.mutable_connect();
  connect.set_url(std::move(url));
  connect.set_token(std::move(token));
  connect.set_request_async_id(async_id);
  // Explicit, so a new library version's defaults do not change what we do: we only
  // publish and exchange data, so nothing is subscribed.
  auto& options = *connect.mutable_options();
  options.set_auto_subscribe(false);
  options.set_adaptive_stream(false);
  options.set_dynacast(false);
  options.set_join_retries(1);
  options.set_connect_timeout_ms(static_cast<std::uint64_t>(timings_.connect.count()));

  // Named before the co_await: g++ 12 destroys a lambda temporary in a co_await
  // expression twice, and this one holds a shared_ptr.
  std::function<void(proto::FfiEvent)> on_late = [client = client_](proto::FfiEvent late) {
    release_late_room(client, late);
  };
  const auto bound = timings_.connect + 5s;
  auto answer = co_await client_->call(request, async_id, bound, {}, std::move(on_late));
  request.Clear();  // the token goes no further than the library
  if (!answer) co_return answer.failure();
  const auto& callback = answer->connect();
  if (callback.has_error()) co_return fail(redact_secrets(callback.error()));
  if (!callback.has_result()) co_return fail("the library's connect answer names no room");
  const auto& result = callback.result();
  drop_participants(*client_, result);
  state_->room = OwnedHandle(client_, result.room().handle().id());
  state_->participant = OwnedHandle(client_, result.local_participant().handle().id());

  std::weak_ptr<State> weak = state_;
  // The sink lives in the client's map, so the client outlives it: a plain pointer.
  client_->watch_room(state_->room.id(), [weak, executor, client = client_.get()](RoomSignal signal) {
    auto state = weak.lock();
    if (!state) {
      if (signal.event) client->drop_unread(*signal.event);  // the room is going
      return;
    }
    std::optional<media::RoomEvent> event;
    if (signal.event) {
      auto& raw = *signal.event;
      if (raw.has_local_track_unpublished()) state->library_unpublished(raw.local_track_unpublished().publication_sid());
      if (raw.has_local_track_republished()) {
        // The new publication's handle is ours to keep; taken out of the event so the
        // default handling below does not drop it as unread.
        auto& republished = *raw.mutable_local_track_republished();
        OwnedHandle publication;
        if (auto owner = state->client.lock()) publication = OwnedHandle(owner, republished.publication_handle());
        republished.set_publication_handle(0);
        state->library_republished(republished.previous_sid(), republished.info().sid(), std::move(publication));
      }
      if (raw.has_eos()) {
        // The library has no more events for this room; if it never said why, say so.
        event = media::room_event::Disconnected{"room event stream ended"};
      } else {
        event = translate(*client, raw, state->connection);
      }
    } else {
      event = media::room_event::Disconnected{"LiveKit panic: " + signal.panic};
    }
    if (!event) return;
    asio::post(executor, [weak, event = std::move(*event)]() mutable {
      if (auto s = weak.lock()) s->push(std::move(event));
    });
  });
  // At once: the library closes a room that does not say so within about 15 s.
  if (auto ready = ready_for_events(*client_, state_->room.id()); !ready) {
    log::warn(kTarget, "LiveKit: ReadyForRoomEvent refused", {log::field("error", ready.error())});
  }
  state_->connection = media::ConnectionState::Connected;
  state_->push(media::room_event::Connected{});
  co_return media::RoomInfo{result.room().info().sid(), result.room().info().name()};
}

asio::awaitable<std::optional<media::RoomEvent>> FfiRoom::next_event() {
  auto state = state_;
  while (state->events.empty() && !state->ended && !state->closed && state->wake) {
    state->wake->expires_at(asio::steady_timer::time_point::max());
    co_await state->wake->async_wait(asio::as_tuple(asio::use_awaitable));
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
  }
  if (state->events.empty()) co_return std::nullopt;
  auto next = std::move(state->events.front());
  state->events.pop_front();
  co_return next;
}

media::ConnectionState FfiRoom::state() const { return state_->connection.load(); }

asio::awaitable<Result<std::string>> FfiRoom::publish_screen_track(media::ScreenTrackOptions options) {
  if (!state_->participant || state_->closed) co_return fail("not connected to the room");
  if (options.resolution.width == 0 || options.resolution.height == 0)
    co_return fail(ErrorKind::Malformed, "the screen track needs a size");

  proto::FfiRequest source_request;
  auto& new_source = *source_request.mutable_new_video_source();
  new_source.set_type(proto::VIDEO_SOURCE_NATIVE);
  new_source.mutable_resolution()->set_width(options.resolution.width);
  new_source.mutable_resolution()->set_height(options.resolution.height);
  new_source.set_is_screencast(true);
  auto source_answer = client_->request(source_request);
  if (!source_answer) co_return source_answer.failure();
  if (!source_answer->has_new_video_source()) co_return fail("the library made no video source");
  OwnedHandle source(client_, source_answer->new_video_source().source().handle().id());

  proto::FfiRequest track_request;
  track_request.mutable_create_video_track()->set_name(options.name);
  track_request.mutable_create_video_track()->set_source_handle(source.id());
  auto track_answer = client_->request(track_request);
  if (!track_answer) co_return track_answer.failure();
  if (!track_answer->has_create_video_track()) co_return fail("the library made no video track");
  OwnedHandle track(client_, track_answer->create_video_track().track().handle().id());

  const auto async_id = client_->next_async_id();
  proto::FfiRequest publish_request;
  auto& publish = *publish_request.mutable_publish_track();
  publish.set_local_participant_handle(state_->participant.id());
  publish.set_track_handle(track.id());
  publish.set_request_async_id(async_id);
  auto& publish_options = *publish.mutable_options();
  // Set explicitly: the library's defaults differ from what the teacher's side expects.
  publish_options.mutable_video_encoding()->set_max_bitrate(options.max_bitrate);
  publish_options.mutable_video_encoding()->set_max_framerate(options.max_framerate);
  // H.264 (OpenH264 in the library): measured side by side with VP8 and VP9 on a 1080p
  // screen, it halved the time from a change to the teacher's decoded frame for the same
  // CPU; VP9 stalled now and then (docs/performance.md).
  publish_options.set_video_codec(proto::H264);
  publish_options.set_simulcast(false);
  publish_options.set_source(proto::SOURCE_SCREENSHARE);
  // Short of bandwidth or CPU, fewer frames rather than fewer pixels: a worksheet must
  // stay legible; a pointer that moves less smoothly is the lesser loss.
  publish_options.set_degradation_preference(proto::DEGRADATION_PREFERENCE_MAINTAIN_RESOLUTION);

  // Named before the co_await (see connect).
  std::function<void(proto::FfiEvent)> on_late = [client = client_, participant = state_->participant.id()](
                                                      proto::FfiEvent late) {
    // Published after we gave up: take it down again.
    if (!late.publish_track().has_publication()) return;
    const auto& publication = late.publish_track().publication();
    proto::FfiRequest undo;
    auto& unpublish = *undo.mutable_unpublish_track();
    unpublish.set_local_participant_handle(participant);
    unpublish.set_track_sid(publication.info().sid());
    unpublish.set_stop_on_unpublish(true);
    unpublish.set_request_async_id(client->next_async_id());
    (void)client->request(undo);
    client->drop(publication.handle().id());
  };
  auto answer = co_await client_->call(publish_request, async_id, timings_.operation, {}, std::move(on_late));
  if (!answer) co_return answer.failure();
  const auto& callback = answer->publish_track();
  if (callback.has_error()) co_return fail(redact_secrets(callback.error()));
  if (!callback.has_publication()) co_return fail("the library's publish answer names no publication");
  auto published = std::make_shared<Published>();
  published->sid = callback.publication().info().sid();
  published->id = published->sid;
  published->source = std::move(source);
  published->track = std::move(track);
  published->publication = OwnedHandle(client_, callback.publication().handle().id());
  auto sid = published->sid;
  {
    std::lock_guard lock(state_->mutex);
    state_->published.push_back(std::move(published));
  }
  co_return sid;
}

asio::awaitable<Result<void>> FfiRoom::unpublish(std::string publication_id) {
  if (!state_->participant || state_->closed) co_return fail("not connected to the room");
  const auto async_id = client_->next_async_id();
  proto::FfiRequest request;
  auto& unpublish = *request.mutable_unpublish_track();
  unpublish.set_local_participant_handle(state_->participant.id());
  const auto published = state_->find(publication_id);
  if (!published) co_return fail(fmt::format("no live publication {}", publication_id));
  unpublish.set_track_sid(state_->sid_of(*published));
  unpublish.set_stop_on_unpublish(true);
  unpublish.set_request_async_id(async_id);
  auto answer = co_await client_->call(request, async_id, timings_.operation);
  if (!answer) co_return answer.failure();
  if (answer->unpublish_track().has_error()) co_return fail(redact_secrets(answer->unpublish_track().error()));
  state_->take(publication_id);
  co_return Result<void>{};
}

std::vector<media::Publication> FfiRoom::publications() const {
  std::lock_guard lock(state_->mutex);
  std::vector<media::Publication> out;
  for (const auto& published : state_->published)
    out.push_back(media::Publication{published->id, media::TrackSource::ScreenShare});
  return out;
}

asio::awaitable<Result<void>> FfiRoom::publish_data(std::string payload, media::DataDelivery delivery,
                                                   std::vector<std::string> destinations) {
  if (!state_->participant || state_->closed) co_return fail("not connected to the room");
  // The library reads the bytes until its callback; the client holds them till then.
  auto bytes = std::make_shared<const std::string>(std::move(payload));
  const auto async_id = client_->next_async_id();
  proto::FfiRequest request;
  auto& data = *request.mutable_publish_data();
  data.set_local_participant_handle(state_->participant.id());
  data.set_data_ptr(reinterpret_cast<std::uintptr_t>(bytes->data()));
  data.set_data_len(bytes->size());
  data.set_reliable(delivery == media::DataDelivery::Reliable);
  for (auto& identity : destinations) data.add_destination_identities(std::move(identity));
  data.set_request_async_id(async_id);
  std::shared_ptr<const void> keep_alive = bytes;
  auto answer = co_await client_->call(request, async_id, timings_.operation, std::move(keep_alive));
  if (!answer) co_return answer.failure();
  if (answer->publish_data().has_error()) co_return fail(redact_secrets(answer->publish_data().error()));
  co_return Result<void>{};
}

Result<void> FfiRoom::push_frame(std::string_view publication_id, const media::I420Frame& frame) {
  auto published = state_->find(publication_id);
  if (!published) return fail(fmt::format("no live publication {}", publication_id));
  proto::FfiRequest request;
  auto& capture = *request.mutable_capture_video_frame();
  capture.set_source_handle(published->source.id());
  capture.set_timestamp_us(frame.timestamp_us);
  capture.set_rotation(proto::VIDEO_ROTATION_0);
  auto& buffer = *capture.mutable_buffer();
  buffer.set_type(proto::I420);
  buffer.set_width(frame.width);
  buffer.set_height(frame.height);
  buffer.set_data_ptr(reinterpret_cast<std::uintptr_t>(frame.y.data()));
  // The planes as they lie: the library copies them into its own frame.
  for (auto [plane, stride] : {std::pair{frame.y, frame.stride_y}, std::pair{frame.u, frame.stride_u},
                               std::pair{frame.v, frame.stride_v}}) {
    auto& component = *buffer.add_components();
    component.set_data_ptr(reinterpret_cast<std::uintptr_t>(plane.data()));
    component.set_stride(stride);
    component.set_size(static_cast<std::uint32_t>(plane.size()));
  }
  auto answer = client_->request(request);
  if (!answer) return answer.failure();
  if (!answer->has_capture_video_frame()) return fail("the library did not take the frame");
  return {};
}

asio::awaitable<void> FfiRoom::close() {
  auto state = state_;
  if (state->closed) co_return;
  state->closed = true;
  if (state->room) {
    const auto async_id = client_->next_async_id();
    const auto request = disconnect_request(state->room.id(), async_id);
    auto answer = co_await client_->call(request, async_id, timings_.operation);
    if (!answer) log::warn(kTarget, "LiveKit disconnect unanswered", {log::field("error", answer.error())});
    client_->unwatch_room(state->room.id());
  }
  {
    std::lock_guard lock(state->mutex);
    state->published.clear();
  }
  state->participant.reset();
  state->room.reset();
  state->connection = media::ConnectionState::Disconnected;
  if (state->wake) state->wake->cancel();
}

}  // namespace zelbra::livekit
