// The room manager's side of the cursor and clipboard streams, in memory: the consent,
// the screen size, whether a room is joined, and every payload sent to it. Used on
// the io thread only, so tests read it between steps of their io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/streams.hpp"

namespace zelbra::testing {

class FakeStreamHost final : public media::StreamHost {
 public:
  struct Sent {
    std::string payload;
    media::DataDelivery delivery;
    std::string to;
  };

  boost::asio::awaitable<std::optional<std::string>> controller() override {
    ++active_checks;
    if (!active) co_return std::nullopt;
    co_return controller_id;
  }
  media::FrameSize screen_size() const override { return screen; }
  boost::asio::awaitable<std::optional<Result<void>>> send_to_controller(std::string payload,
                                                                         media::DataDelivery delivery) override {
    if (!joined || !active) co_return std::nullopt;
    if (send_failure) co_return std::optional<Result<void>>(fail(*send_failure));
    sent.push_back(Sent{std::move(payload), delivery, controller_id});
    co_return std::optional<Result<void>>(Result<void>());
  }
  bool room_joined() const override { return joined; }
  std::uint32_t next_outbound_seq() override { return ++outbound_seq; }
  boost::asio::awaitable<void> notify_controller(std::string code, std::string text) override {
    notices.emplace_back(std::move(code), std::move(text));
    co_return;
  }

  bool active = true;
  std::string controller_id = "teacher-1";
  media::FrameSize screen{1920, 1080};
  bool joined = true;
  std::optional<std::string> send_failure;  // every send fails with this while set
  std::uint32_t outbound_seq = 0;
  int active_checks = 0;
  std::vector<Sent> sent;
  std::vector<std::pair<std::string, std::string>> notices;  // code, text
};

}  // namespace zelbra::testing
