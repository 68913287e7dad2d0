/*
 * Keeps one optional lesson id under a mutex and answers the room calls from it, with no
 * connection behind them. join replaces the id, the two leave calls clear it, and none of the
 * coroutines awaits anything while it holds the lock.
 */
#include "livekit/unavailable_room_manager.hpp"

#include "logging/log.hpp"

namespace zelbra::livekit {
namespace {
constexpr std::string_view kTarget = "zelbra_desktop_lib::livekit";
}

boost::asio::awaitable<Result<void>> UnavailableRoomManager::join(std::string session_id, std::string, std::string) {
  std::lock_guard lock(mutex_);
  if (session_id_ != session_id) {
    // Logged before the move below empties session_id; a repeated join for the same lesson skips
    // both.
    log::warn(kTarget, "join: media w tej wersji niedostępne — zapamiętuję tylko lekcję",
              {log::field("session_id", session_id)});
    session_id_ = std::move(session_id);
  }
  co_return Result<void>{};
}

boost::asio::awaitable<void> UnavailableRoomManager::leave() {
  std::lock_guard lock(mutex_);
  session_id_.reset();
  co_return;
}

boost::asio::awaitable<void> UnavailableRoomManager::leave_session(std::string session_id) {
  std::lock_guard lock(mutex_);
  // A late call for lesson A after a join to B leaves B in place.
  if (session_id_ == session_id) session_id_.reset();
  co_return;
}

boost::asio::awaitable<Result<void>> UnavailableRoomManager::start_screen_share() {
  co_return fail("udostępnianie ekranu niedostępne w tej wersji");
}

boost::asio::awaitable<void> UnavailableRoomManager::stop_screen_share() { co_return; }

boost::asio::awaitable<std::optional<std::string>> UnavailableRoomManager::current_session_id() {
  std::lock_guard lock(mutex_);
  co_return session_id_;
}

}  // namespace zelbra::livekit
