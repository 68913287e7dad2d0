// The media room manager as the application builds it: the platform's capture source,
// injector, pointer and clipboard, and the consent manager seen through the narrow
// view the media layer has of it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>

#include "consent/consent_manager.hpp"
#include "media/control_consent.hpp"
#include "media/media_room_manager.hpp"
#include "platform/platform.hpp"
#include "runtime/task_group.hpp"

namespace zelbra {

class ConsentControl final : public media::ControlConsent {
 public:
  ConsentControl(std::shared_ptr<consent::ConsentManager> consent, TaskGroup& tasks)
      : consent_(std::move(consent)), tasks_(tasks) {}

  boost::asio::awaitable<std::optional<media::ActiveControl>> active() override;
  void screen_sharing(bool sharing) override;
  void revoke(std::string reason) override;

 private:
  std::shared_ptr<consent::ConsentManager> consent_;
  TaskGroup& tasks_;
};

// Creates the platform's media objects. What this computer cannot do is logged once
// here (no screen capture, no input injection yet); the rest still works.
std::shared_ptr<media::MediaRoomManager> create_room_manager(boost::asio::any_io_executor executor,
                                                             platform::Platform& platform,
                                                             std::shared_ptr<media::ControlConsent> consent,
                                                             media::RoomManagerTimings timings = {});

}  // namespace zelbra
