// One connection to a lesson's media room: the connection's events, the published
// screen track and the data channel. The room manager creates one per join through the
// platform factory and drops it after `close`; it never sees the SDK behind it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "media/geometry.hpp"
#include "util/result.hpp"

namespace zelbra::media {

namespace room_event {
struct Connected {};
struct Disconnected {
  std::string reason;
};
struct Reconnecting {};
struct Reconnected {};
struct DataReceived {
  std::string payload;          // the packet's bytes as sent
  std::string sender_identity;  // the sending participant's identity; empty: no sender
};
// Anything else the SDK reports, by name, for the trace log.
struct Other {
  std::string name;
};
}  // namespace room_event

using RoomEvent = std::variant<room_event::Connected, room_event::Disconnected, room_event::Reconnecting,
                               room_event::Reconnected, room_event::DataReceived, room_event::Other>;

enum class ConnectionState { Disconnected, Connected, Reconnecting };

enum class TrackSource { Unknown, Camera, Microphone, ScreenShare, ScreenShareAudio };

enum class DataDelivery { Reliable, Lossy };

struct RoomInfo {
  std::string sid;   // the server's id of the room
  std::string name;
};

// The screen track to publish: a video source of this resolution marked as a
// screencast, H.264, simulcast off, source "screen share".
struct ScreenTrackOptions {
  std::string name = "screen";
  FrameSize resolution;
  std::uint64_t max_bitrate = 0;  // bit/s
  double max_framerate = 0;
};

struct Publication {
  std::string id;  // the track's server id, as `unpublish` takes it
  TrackSource source = TrackSource::Unknown;
};

// One video frame in I420: full-size Y, half-size (rounded up) U and V planes. A view:
// the caller owns the planes.
struct I420Frame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> y, u, v;
  std::uint32_t stride_y = 0, stride_u = 0, stride_v = 0;
  std::int64_t timestamp_us = 0;  // microseconds since the Unix epoch
};

// Contract:
// - Threads: `connect`, `next_event`, `publish_screen_track`, `unpublish`,
//   `publish_data` and `close` are awaited on the io thread, and the room belongs to
//   the executor `connect` was awaited on: the adapter hops there from the SDK's own
//   threads before it touches its state or completes a wait. `push_frame` is called
//   from the frame pump's thread; `state` and `publications` from any thread.
// - Events: `next_event` yields them in arrival order; one waiter at a time (the
//   connection's event loop). None are dropped while nobody waits: they queue. After
//   the connection ends (a `Disconnected`, or `close`) the queued events are still
//   delivered, then `next_event` yields none, and keeps doing so. A wait cancelled at
//   shut-down yields none as well.
// - The token never appears in a log or an error text; errors carry the SDK's reason.
class Room {
 public:
  virtual ~Room() = default;

  // Connects with the SDK's default options. Call once per Room.
  virtual boost::asio::awaitable<Result<RoomInfo>> connect(std::string url, std::string token) = 0;
  virtual boost::asio::awaitable<std::optional<RoomEvent>> next_event() = 0;
  virtual ConnectionState state() const = 0;

  // Publishes a new screen track; its video source then takes `push_frame`. Returns
  // the publication's id.
  virtual boost::asio::awaitable<Result<std::string>> publish_screen_track(ScreenTrackOptions options) = 0;
  virtual boost::asio::awaitable<Result<void>> unpublish(std::string publication_id) = 0;
  // This participant's publications as the room last confirmed them.
  virtual std::vector<Publication> publications() const = 0;

  // To the participants with these identities, or to every participant when the list
  // is empty; no topic.
  virtual boost::asio::awaitable<Result<void>> publish_data(std::string payload, DataDelivery delivery,
                                                            std::vector<std::string> destinations) = 0;
  // Hands one frame to the video source of that publication. The SDK may still read
  // the planes until the next `push_frame` returns, so the caller alternates two
  // buffers. Fails when no such publication is live.
  virtual Result<void> push_frame(std::string_view publication_id, const I420Frame& frame) = 0;

  // Disconnects from the server; the event stream then ends (above). Idempotent.
  virtual boost::asio::awaitable<void> close() = 0;
};

}  // namespace zelbra::media
