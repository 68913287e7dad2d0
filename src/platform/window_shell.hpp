// What the core needs from the desktop shell: the UI thread, the windows and the
// delivery of events to the pages. The GTK shell implements it on Linux.
#pragma once

#include <boost/json/value.hpp>
#include <string>

#include "runtime/ui_dispatcher.hpp"

namespace zelbra::platform {

class WindowShell : public UiDispatcher {
 public:
  // Shows the main window (creating it if it was closed), un-minimises and focuses it.
  // Callable from any thread.
  virtual void present_main_window() = 0;
  // Sends the event to every open window. Callable from any thread.
  virtual void deliver_event(const std::string& event, const boost::json::value& payload) = 0;
  // Ends the event loop. Callable from any thread.
  virtual void quit() = 0;
};

}  // namespace zelbra::platform
