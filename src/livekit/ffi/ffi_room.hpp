// The lesson's room over the LiveKit FFI library: `media::Room` for the room manager.
#pragma once

#include <chrono>
#include <memory>

#include "livekit/ffi/ffi_client.hpp"
#include "media/room.hpp"

namespace zelbra::livekit {

struct FfiRoomTimings {
  // The library's own bound on connecting; the wait for its answer is a little longer.
  std::chrono::milliseconds connect{15000};
  // Publishing, unpublishing, sending data and disconnecting.
  std::chrono::milliseconds operation{10000};
};

class FfiRoom final : public media::Room {
 public:
  explicit FfiRoom(std::shared_ptr<FfiClient> client, FfiRoomTimings timings = {});
  ~FfiRoom() override;

  boost::asio::awaitable<Result<media::RoomInfo>> connect(std::string url, std::string token) override;
  boost::asio::awaitable<std::optional<media::RoomEvent>> next_event() override;
  media::ConnectionState state() const override;
  boost::asio::awaitable<Result<std::string>> publish_screen_track(media::ScreenTrackOptions options) override;
  boost::asio::awaitable<Result<void>> unpublish(std::string publication_id) override;
  std::vector<media::Publication> publications() const override;
  boost::asio::awaitable<Result<void>> publish_data(std::string payload, media::DataDelivery delivery,
                                                    std::vector<std::string> destinations) override;
  Result<void> push_frame(std::string_view publication_id, const media::I420Frame& frame) override;
  boost::asio::awaitable<void> close() override;

  struct State;

 private:
  std::shared_ptr<FfiClient> client_;
  FfiRoomTimings timings_;
  std::shared_ptr<State> state_;
};

}  // namespace zelbra::livekit
