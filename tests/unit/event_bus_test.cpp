#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "events/event_bus.hpp"
#include "util/strict_json.hpp"

namespace zelbra {
namespace {

TEST(EventBus, DeliversToWindowsAndToMatchingListenersInOrder) {
  EventBus bus;
  std::vector<std::string> seen;
  bus.set_window_sink([&](const std::string& event, const boost::json::value& payload) {
    seen.push_back("windows " + event + " " + json::serialize(payload));
  });
  bus.listen("consent:granted", [&](const boost::json::value& p) { seen.push_back("first " + json::serialize(p)); });
  bus.listen("consent:denied", [&](const boost::json::value&) { seen.push_back("wrong event"); });
  const auto second =
      bus.listen("consent:granted", [&](const boost::json::value&) { seen.push_back("second"); });

  ASSERT_TRUE(bus.emit("consent:granted", boost::json::parse(R"({"sessionId":"s1"})")).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{R"(windows consent:granted {"sessionId":"s1"})",
                                            R"(first {"sessionId":"s1"})", "second"}));

  seen.clear();
  bus.unlisten(second);
  ASSERT_TRUE(bus.emit("consent:granted", nullptr).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"windows consent:granted null", "first null"}));
}

TEST(EventBus, ListenerMayEmitAndListenWithoutDeadlock) {
  EventBus bus;
  int chained = 0;
  bus.listen("a", [&](const boost::json::value&) {
    bus.listen("c", [&](const boost::json::value&) { ++chained; });
    (void)bus.emit("b", true);
  });
  bus.listen("b", [&](const boost::json::value&) { (void)bus.emit("c", false); });
  ASSERT_TRUE(bus.emit("a", nullptr).ok());
  EXPECT_EQ(chained, 1);
}

}  // namespace
}  // namespace zelbra
