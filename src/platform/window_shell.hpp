// What the core needs from the desktop shell: the UI thread, the windows and the
// delivery of events to the pages. The GTK shell implements it on Linux.
#pragma once

#include <boost/json/value.hpp>
#include <functional>
#include <string>

#include "platform/window_options.hpp"
#include "runtime/ui_dispatcher.hpp"
#include "util/result.hpp"

namespace zelbra::platform {

class WindowShell : public UiDispatcher {
 public:
  // Shows the main window (creating it if it was closed), un-minimises and focuses it.
  // Callable from any thread.
  virtual void present_main_window() = 0;
  // Ends the event loop. Callable from any thread. Closing windows never does: the
  // app keeps its push channel and tray until it is told to quit.
  virtual void quit() = 0;

  // Opens a window from its options; an open window with the same label is left as
  // it is. Fails with the toolkit's error text. UI thread only.
  virtual Result<void> open_window(const WindowOptions& options) = 0;
  // Closes the window with this label, if one is open. UI thread only.
  virtual void close_window(const std::string& label) = 0;
  // UI thread only.
  virtual bool is_window_open(const std::string& label) const = 0;
  // `handler` runs on the UI thread whenever the user closes the window with this
  // label through the window manager, or the window is destroyed from outside without
  // a close request (the window manager or another X client destroying it); never when
  // the app or the page closes it (a page's unload handler does not run then). Set
  // before the event loop runs.
  virtual void set_user_close_handler(const std::string& label, std::function<void()> handler) = 0;
  // Sends the event to that window alone, once its page listens for it (at once when
  // it does; held until then, whenever the page's script registers). Nothing happens
  // when no such window is open. Callable from any thread.
  virtual void deliver_event_to(const std::string& label, const std::string& event,
                                const boost::json::value& payload) = 0;
  // While on, windows opened with `local_input_only` drop pointer, key, scroll and
  // touch input synthesised through XTest, the way the controller's input arrives.
  // Off (the start): nothing is filtered. Callable from any thread.
  virtual void set_remote_control_active(bool active) = 0;
};

}  // namespace zelbra::platform
