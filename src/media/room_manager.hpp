// Membership of the lesson's media room, as the rest of the application uses it. The
// orchestration joins and leaves rooms and starts and stops screen sharing through
// this interface; the LiveKit implementation sits behind it, and tests record calls.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace zelbra::media {

class RoomManager {
 public:
  virtual ~RoomManager() = default;

  // Joins the session's room: nothing when already in it, a switch when in another.
  virtual boost::asio::awaitable<Result<void>> join(std::string session_id, std::string url, std::string token) = 0;
  // Leaves whatever room is joined (stopping screen sharing first).
  virtual boost::asio::awaitable<void> leave() = 0;
  // Leaves only when the joined room belongs to this session.
  virtual boost::asio::awaitable<void> leave_session(std::string session_id) = 0;
  virtual boost::asio::awaitable<Result<void>> start_screen_share() = 0;
  virtual boost::asio::awaitable<void> stop_screen_share() = 0;
  // The session whose room is joined, if any.
  virtual boost::asio::awaitable<std::optional<std::string>> current_session_id() = 0;
};

}  // namespace zelbra::media
