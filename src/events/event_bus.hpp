// Application events: named, with a JSON payload, delivered to every window and to
// native listeners. Window delivery is the shell's job (it hops to the UI thread);
// native listeners run on the emitting thread and start tasks of their own for
// anything that takes time.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zelbra {

class EventBus {
 public:
  using Listener = std::function<void(const boost::json::value& payload)>;
  using WindowSink = std::function<void(const std::string& event, const boost::json::value& payload)>;

  std::uint64_t listen(std::string event, Listener listener);
  void unlisten(std::uint64_t id);
  // Where events go to reach the pages; set once by the shell.
  void set_window_sink(WindowSink sink);

  Result<void> emit(std::string_view event, const boost::json::value& payload);

 private:
  struct Entry {
    std::string event;
    Listener listener;
  };
  std::mutex mutex_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> listeners_;  // by id, so listeners run in registration order
  WindowSink window_sink_;
};

}  // namespace zelbra
