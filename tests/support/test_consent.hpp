// The consent as the media layer sees it, set by the test: Active for a lesson and a
// controller, or not. Records "screen:sharing" and the controller's revokes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/control_consent.hpp"

namespace zelbra::testing {

class TestConsent final : public media::ControlConsent {
 public:
  boost::asio::awaitable<std::optional<media::ActiveControl>> active() override {
    std::lock_guard lock(mutex);
    co_return state;
  }
  void screen_sharing(bool sharing) override {
    std::lock_guard lock(mutex);
    sharing_events.push_back(sharing);
  }
  void revoke(std::string reason) override {
    std::lock_guard lock(mutex);
    revokes.push_back(std::move(reason));
  }

  void set(std::optional<media::ActiveControl> next) {
    std::lock_guard lock(mutex);
    state = std::move(next);
  }
  std::optional<media::ActiveControl> current() {
    std::lock_guard lock(mutex);
    return state;
  }

  std::mutex mutex;
  std::optional<media::ActiveControl> state;
  std::vector<bool> sharing_events;
  std::vector<std::string> revokes;
};


}  // namespace zelbra::testing
