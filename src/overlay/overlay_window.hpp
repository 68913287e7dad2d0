// The bar that tells the student remote control is on, names the controller and
// offers the stop button. It is open while consent is Active.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "platform/window_options.hpp"
#include "util/result.hpp"

namespace zelbra::platform {
class WindowShell;
}

namespace zelbra::overlay {

class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;
  // Opens the bar (or keeps the open one) and hands its page "overlay:show" with the
  // controller's name once the page has loaded.
  virtual boost::asio::awaitable<Result<void>> show(std::string controller_name) = 0;
  // Closes the bar if it is open; best effort.
  virtual boost::asio::awaitable<void> close() = 0;
};

// Label "overlay", "overlay.html": a thin undecorated always-on-top bar across the
// top of the screen that does not take the focus when it appears.
WindowOptions overlay_window_options();

inline constexpr std::string_view kOverlayShowEvent = "overlay:show";

class ShellOverlayWindow final : public OverlayWindow {
 public:
  explicit ShellOverlayWindow(platform::WindowShell& shell) : shell_(shell) {}
  boost::asio::awaitable<Result<void>> show(std::string controller_name) override;
  boost::asio::awaitable<void> close() override;

 private:
  platform::WindowShell& shell_;
};

}  // namespace zelbra::overlay
