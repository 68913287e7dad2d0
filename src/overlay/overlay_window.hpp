// The bar that tells the student remote control is on, names the controller and
// offers the stop button. It is open while consent is Active.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>

#include "events/event_bus.hpp"
#include "platform/window_options.hpp"
#include "util/result.hpp"

namespace zelbra {
class BlockingPool;
}
namespace zelbra::platform {
class DesktopNotice;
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


class ShellOverlayWindow final : public OverlayWindow {
 public:
  // The bar's page learns the controller's name from ShowOverlay on the bus.
  ShellOverlayWindow(platform::WindowShell& shell, std::shared_ptr<EventBus> events)
      : shell_(shell), events_(std::move(events)) {}
  boost::asio::awaitable<Result<void>> show(std::string controller_name) override;
  boost::asio::awaitable<void> close() override;

 private:
  platform::WindowShell& shell_;
  std::shared_ptr<EventBus> events_;
};

// Where a window cannot stay on top without taking the keyboard from the student's own
// window (Wayland), the bar is a desktop notice instead: it names the controller and
// its button stops control as the bar's STOP does.
class NoticeOverlayWindow final : public OverlayWindow {
 public:
  // `on_stop` runs on a thread of the desktop's; the notice's calls go to `blocking`.
  NoticeOverlayWindow(std::shared_ptr<platform::DesktopNotice> notice, BlockingPool& blocking,
                      std::function<void()> on_stop)
      : notice_(std::move(notice)), blocking_(blocking), on_stop_(std::move(on_stop)) {}
  boost::asio::awaitable<Result<void>> show(std::string controller_name) override;
  boost::asio::awaitable<void> close() override;

 private:
  std::shared_ptr<platform::DesktopNotice> notice_;
  BlockingPool& blocking_;
  std::function<void()> on_stop_;
};

}  // namespace zelbra::overlay
