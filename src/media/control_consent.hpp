// What the room manager and the streams need to know about the student's consent, and
// the two things they tell it. The consent manager sits above the media layer; the
// application adapts it to this interface.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

namespace zelbra::media {

// An Active consent: the lesson it belongs to and the controller who may send input.
struct ActiveControl {
  std::string session_id;
  std::string controller_user_id;
};

class ControlConsent {
 public:
  virtual ~ControlConsent() = default;
  // The consent when it is Active at this moment; none in every other state.
  virtual boost::asio::awaitable<std::optional<ActiveControl>> active() = 0;
  // "screen:sharing" to the pages and the tray.
  virtual void screen_sharing(bool sharing) = 0;
  // Ends control with this reason ("controller_revoked" when the controller sent
  // "consent_revoke", "screen_share_failed" when the screen cannot be shared any
  // more); runs as a task of its own so the room's event loop is not held up.
  virtual void revoke(std::string reason) = 0;
};

}  // namespace zelbra::media
