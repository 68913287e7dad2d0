// The listeners that follow a live lesson: they route what the push channel and the
// consent manager announce to the room manager, the consent manager and the tray.
// The services never call each other for this; everything goes through events.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/server_msg.hpp"
#include "events/event_bus.hpp"
#include "media/room_manager.hpp"
#include "runtime/task_group.hpp"
#include "tray/tray_model.hpp"
#include "util/result.hpp"

namespace zelbra {

// What the listeners need from the consent manager and the tray.
struct OrchestrationDeps {
  std::shared_ptr<media::RoomManager> room;
  // Hands the request to the consent manager; its error text when it was refused.
  std::function<boost::asio::awaitable<Result<void>>(coordinator::ControlRequest request)> on_control_request;
  std::function<boost::asio::awaitable<Result<void>>(std::string reason)> revoke_consent;
  // The session id of the pending or active consent, if any.
  std::function<boost::asio::awaitable<std::optional<std::string>>()> consent_session_id;
  // Whether the consent is still Active for this control session.
  std::function<boost::asio::awaitable<bool>(std::string control_session_id)> consent_active;
  // Tray: consent items for that request, or none for the idle menu; icon look.
  std::function<void(std::optional<tray::ConsentOffer> offer)> set_tray_consent;
  std::function<void(bool sharing)> set_tray_sharing;
};

// Registers the eleven listeners, in order, and answers the names of the events they
// listen to in that order. Work that takes time runs as tasks of `tasks`.
std::vector<std::string_view> register_listeners(EventBus& bus, TaskGroup& tasks,
                                                 std::shared_ptr<OrchestrationDeps> deps);

}  // namespace zelbra
