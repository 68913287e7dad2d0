// Which handles a room event hands over: each one stays in the library until dropped.
#include <gtest/gtest.h>

#include <functional>

#include "livekit/ffi/ffi_client.hpp"

namespace zelbra::livekit {
namespace {

namespace proto = ::livekit::proto;

TEST(OwnedHandles, EveryHandleARoomEventHandsOverIsFound) {
  const struct {
    const char* name;
    std::function<void(proto::RoomEvent&)> fill;
    std::vector<std::uint64_t> owned;
  } cases[] = {
      {"participant connected",
       [](auto& e) { e.mutable_participant_connected()->mutable_info()->mutable_handle()->set_id(11); }, {11}},
      {"track published",
       [](auto& e) { e.mutable_track_published()->mutable_publication()->mutable_handle()->set_id(12); }, {12}},
      {"track subscribed",
       [](auto& e) { e.mutable_track_subscribed()->mutable_track()->mutable_handle()->set_id(13); }, {13}},
      {"data track published",
       [](auto& e) { e.mutable_data_track_published()->mutable_track()->mutable_handle()->set_id(14); }, {14}},
      {"byte stream opened",
       [](auto& e) { e.mutable_byte_stream_opened()->mutable_reader()->mutable_handle()->set_id(15); }, {15}},
      {"text stream opened",
       [](auto& e) { e.mutable_text_stream_opened()->mutable_reader()->mutable_handle()->set_id(16); }, {16}},
      {"data packet",
       [](auto& e) {
         e.mutable_data_packet_received()->mutable_user()->mutable_data()->mutable_handle()->set_id(17);
       },
       {17}},
      {"local track republished after a full reconnect",
       [](auto& e) { e.mutable_local_track_republished()->set_publication_handle(18); }, {18}},
      // Nothing to own.
      {"data packet without user data", [](auto& e) { e.mutable_data_packet_received(); }, {}},
      {"participant disconnected",
       [](auto& e) { e.mutable_participant_disconnected()->set_participant_identity("nauczyciel"); }, {}},
      {"reconnected", [](auto& e) { e.mutable_reconnected(); }, {}},
      {"handle 0 is none", [](auto& e) { e.mutable_participant_connected(); }, {}},
  };
  for (const auto& c : cases) {
    proto::RoomEvent event;
    c.fill(event);
    EXPECT_EQ(owned_handles(event), c.owned) << c.name;
  }
}

}  // namespace
}  // namespace zelbra::livekit
