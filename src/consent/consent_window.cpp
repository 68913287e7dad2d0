/*
 * Opens and closes the consent window through the desktop shell. Both actions are wrapped in
 * lambdas and handed to call_on_ui, and the coroutine resumes with the outcome.
 */
#include "consent/consent_window.hpp"

#include "platform/window_shell.hpp"
#include "runtime/ui_dispatcher.hpp"

namespace zelbra::consent {

WindowOptions consent_window_options(bool with_desktop_note) {
  return WindowOptions{.label = "consent",
                       .page = "consent.html",
                       .title = "Prośba o przejęcie kontroli",
                       .width = 420,
                       .height = with_desktop_note ? 350 : 250,
                       .resizable = false,
                       .always_on_top = true,
                       .focus = true,
                       .local_input_only = true};
}

boost::asio::awaitable<Result<void>> ShellConsentWindow::show() {
  // The open check and the opening run in one UI call, so no other UI work slips in between and
  // opens a second window.
  auto open = [this]() -> Result<void> {
    const auto options = consent_window_options(with_desktop_note_);
    // A window still open shows the next request itself (it listens for the event).
    if (shell_.is_window_open(options.label)) return {};
    if (auto opened = shell_.open_window(options); !opened) return fail("consent window builder: " + opened.error());
    return {};
  };
  co_return co_await call_on_ui(shell_, std::move(open));
}

boost::asio::awaitable<void> ShellConsentWindow::close() {
  // This label must equal the one set in consent_window_options, which show() uses to find an open
  // window.
  auto close = [this] { shell_.close_window("consent"); };
  co_await call_on_ui(shell_, std::move(close));
}

}  // namespace zelbra::consent
