// The small window in which the student answers a control request. The manager only
// opens and closes it; the page inside reads the request and answers through commands.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/window_options.hpp"
#include "util/result.hpp"

namespace zelbra::platform {
class WindowShell;
}

namespace zelbra::consent {

class ConsentWindow {
 public:
  virtual ~ConsentWindow() = default;
  // Opens the window unless one is open already (its page picks the new request up
  // from the event). Fails with "consent window builder: {}".
  virtual boost::asio::awaitable<Result<void>> show() = 0;
  // Closes the window if one is open; best effort.
  virtual boost::asio::awaitable<void> close() = 0;
};

// Label "consent", "consent.html", 420 × 250, fixed size, always on top, focused; 350
// tall with room for a note about the desktop under the message.
WindowOptions consent_window_options(bool with_desktop_note = false);

// The consent window as a window of the desktop shell, opened and closed on its UI thread.
class ShellConsentWindow final : public ConsentWindow {
 public:
  // `with_desktop_note`: this desktop always has a note for the student (the platform's
  // consent_note), so the window is made taller for it.
  explicit ShellConsentWindow(platform::WindowShell& shell, bool with_desktop_note = false)
      : shell_(shell), with_desktop_note_(with_desktop_note) {}
  boost::asio::awaitable<Result<void>> show() override;
  boost::asio::awaitable<void> close() override;

 private:
  platform::WindowShell& shell_;
  bool with_desktop_note_;
};

}  // namespace zelbra::consent
