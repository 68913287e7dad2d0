// The room manager of a build without media support: it remembers which lesson's room
// it was asked to be in (so lesson guards and session ends behave), but connects to
// nothing, and screen sharing fails with a clear error, which ends the consent.
#pragma once

#include <mutex>

#include "media/room_manager.hpp"

namespace zelbra::livekit {

class UnavailableRoomManager final : public media::RoomManager {
 public:
  boost::asio::awaitable<Result<void>> join(std::string session_id, std::string url, std::string token) override;
  boost::asio::awaitable<void> leave() override;
  boost::asio::awaitable<void> leave_session(std::string session_id) override;
  boost::asio::awaitable<Result<void>> start_screen_share() override;
  boost::asio::awaitable<void> stop_screen_share() override;
  boost::asio::awaitable<std::optional<std::string>> current_session_id() override;

 private:
  std::mutex mutex_;
  std::optional<std::string> session_id_;
};

}  // namespace zelbra::livekit
