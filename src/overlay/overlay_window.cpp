/*
 * Tells the student that control is active, through a shell window or a desktop notice. Each
 * variant wraps its platform call in a lambda and awaits it: the window by way of call_on_ui, the
 * notice on the blocking pool. The window gets the controller's name in an event sent after
 * opening, while the notice carries it in its text.
 */
#include "overlay/overlay_window.hpp"

#include "overlay/events.hpp"

#include <fmt/format.h>

#include "platform/desktop_notice.hpp"
#include "platform/window_shell.hpp"
#include "runtime/blocking.hpp"
#include "runtime/ui_dispatcher.hpp"

namespace zelbra::overlay {

WindowOptions overlay_window_options() {
  // Tall enough for the bar's padding, its border and the STOP button.
  return WindowOptions{.label = "overlay",
                       .page = "overlay.html",
                       .title = "Kontrola aktywna",
                       .width = 0,
                       .height = 48,
                       .resizable = false,
                       .always_on_top = true,
                       .decorated = false,
                       .focus = false,
                       .focus_on_map = false,
                       .skip_taskbar = true,
                       .top_bar = true};
}

boost::asio::awaitable<Result<void>> ShellOverlayWindow::show(std::string controller_name) {
  auto open = [this]() -> Result<void> { return shell_.open_window(overlay_window_options()); };
  auto opened = co_await call_on_ui(shell_, std::move(open));
  // On failure no ShowOverlay is emitted, so no event is left for a window that did not open.
  if (!opened) co_return opened;
  // The shell holds the event back until the page has loaded and listens.
  events_->emit(ShowOverlay{std::move(controller_name)});
  co_return Result<void>();
}

boost::asio::awaitable<void> ShellOverlayWindow::close() {
  // Must be the label set in overlay_window_options(), which show() opens the bar under.
  auto close = [this] { shell_.close_window("overlay"); };
  co_await call_on_ui(shell_, std::move(close));
}

boost::asio::awaitable<Result<void>> NoticeOverlayWindow::show(std::string controller_name) {
  auto body = fmt::format("{} steruje Twoim komputerem. Naciśnij „Zatrzymaj”, aby od razu to zakończyć.",
                          controller_name.empty() ? std::string("Nauczyciel") : controller_name);
  // The job holds its own notice pointer, text and callback, so it does not touch this object on
  // the pool. on_stop_ is copied because a later show() needs it again.
  auto show = [notice = notice_, body = std::move(body), on_stop = on_stop_]() mutable {
    return notice->show("Kontrola aktywna", std::move(body), "Zatrzymaj", std::move(on_stop));
  };
  co_return co_await run_blocking(blocking_, std::move(show));
}

boost::asio::awaitable<void> NoticeOverlayWindow::close() {
  auto withdraw = [notice = notice_] { notice->withdraw(); };
  co_await run_blocking(blocking_, std::move(withdraw));
}

}  // namespace zelbra::overlay
