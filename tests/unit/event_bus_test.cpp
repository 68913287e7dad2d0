/*
 * Checks in what order the event bus delivers an event, that listeners are chosen by type, and
 * that handlers may use the bus while it is calling them. Handlers write to a shared list or
 * counter, which is then compared.
 */
#include "events/event_bus.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelbra {
namespace {

struct Granted {
  std::string session_id;
};
struct Denied {};

TEST(EventBus, DeliversToObserversThenToListenersOfThatTypeInOrder) {
  EventBus bus;
  std::vector<std::string> seen;
  bus.add_observer([&](std::type_index type, const void*) {
    seen.push_back(type == typeid(Granted) ? "observer granted" : "observer other");
  });
  bus.listen<Granted>([&](const Granted& e) { seen.push_back("first " + e.session_id); });
  bus.listen<Denied>([&](const Denied&) { seen.push_back("wrong event"); });
  const auto second = bus.listen<Granted>([&](const Granted&) { seen.push_back("second"); });

  bus.emit(Granted{"s1"});
  EXPECT_EQ(seen, (std::vector<std::string>{"observer granted", "first s1", "second"}));

  seen.clear();
  bus.unlisten(second);
  bus.emit(Granted{"s2"});
  EXPECT_EQ(seen, (std::vector<std::string>{"observer granted", "first s2"}));

  seen.clear();
  bus.clear();
  bus.emit(Granted{"s3"});
  EXPECT_TRUE(seen.empty());
}

TEST(EventBus, ListenerMayEmitAndListenWithoutDeadlock) {
  struct A {};
  struct B {};
  struct C {};
  EventBus bus;
  int chained = 0;
  bus.listen<A>([&](const A&) {
    // Runs while the bus is delivering A, so a plain lock held during callbacks would hang here.
    // The C listener is in place before B is emitted, and the chain A, B, C then reaches it once.
    bus.listen<C>([&](const C&) { ++chained; });
    bus.emit(B{});
  });
  bus.listen<B>([&](const B&) { bus.emit(C{}); });
  bus.emit(A{});
  EXPECT_EQ(chained, 1);
}

}  // namespace
}  // namespace zelbra
