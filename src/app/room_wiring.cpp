/*
 * Builds the media room manager from the platform's parts and adapts the consent manager to the
 * interface the media layer uses. A part that cannot be created is logged and passed on as a
 * failed result or a null pointer, so construction carries on without it. ConsentControl forwards
 * in the other direction, from the room to the consent manager.
 */
#include "app/room_wiring.hpp"

#include "logging/log.hpp"

namespace zelbra {

namespace {
constexpr std::string_view kTarget = "zelbra_desktop_lib";
// When the display's size cannot be read, the room still reports a plausible one.
constexpr media::FrameSize kFallbackDisplay{1920, 1080};
}  // namespace

// The answer is a snapshot taken when the awaited state arrives. Any state other than
// consent::Active gives nullopt.
boost::asio::awaitable<std::optional<media::ActiveControl>> ConsentControl::active() {
  auto state = co_await consent_->state();
  if (auto* active = std::get_if<consent::Active>(&state))
    co_return media::ActiveControl{.session_id = active->session_id, .controller_user_id = active->controller_user_id};
  co_return std::nullopt;
}

void ConsentControl::screen_sharing(bool sharing) { consent_->emit_screen_sharing(sharing); }

void ConsentControl::revoke(std::string reason) {
  // Returns before the revocation has run. The manager and the reason are coroutine parameters,
  // not lambda captures, because parameters are kept in the coroutine frame while the temporary
  // lambda is gone at the end of this statement.
  tasks_.spawn("revoke from the room",
               [](std::shared_ptr<consent::ConsentManager> consent, std::string reason) -> boost::asio::awaitable<void> {
                 co_await consent->revoke(std::move(reason));
               }(consent_, std::move(reason)));
}

std::shared_ptr<media::MediaRoomManager> create_room_manager(boost::asio::any_io_executor executor,
                                                             platform::Platform& platform,
                                                             std::shared_ptr<media::ControlConsent> consent,
                                                             media::RoomManagerTimings timings) {
  auto capturer = platform.create_screen_capturer();
  media::FrameSize display = kFallbackDisplay;
  if (capturer) {
    // Both sides must be non-zero for the reading to count: 0 by 1080 keeps the whole 1920 by 1080
    // fallback, not a mix of the two.
    if (auto size = (*capturer)->dims(); size.width && size.height) display = size;
  } else {
    log::warn(kTarget, "screen capture unavailable — sharing will fail until it is", {log::field("error", capturer.error())});
  }
  log::info(kTarget, "display size", {log::field("width", display.width), log::field("height", display.height)});

  std::shared_ptr<media::Clipboard> clipboard;
  if (auto created = platform.create_clipboard()) {
    clipboard = std::move(*created);
  } else {
    log::warn(kTarget, "clipboard unavailable — no clipboard mirroring, pastes are typed",
              {log::field("error", created.error())});
  }
  std::shared_ptr<media::PointerSource> pointer;
  if (auto created = platform.create_pointer_source()) {
    pointer = std::move(*created);
  } else {
    log::warn(kTarget, "pointer source unavailable — no cursor stream", {log::field("error", created.error())});
  }
  // The injector takes a copy of the clipboard pointer, so both it and the manager share one
  // clipboard. This has to precede the move of clipboard into the deps below. The factory lambdas
  // hold the platform by reference, so it must outlive whatever may still call them.
  auto injector = std::make_shared<media::InputInjector>(
      [&platform] { return platform.create_input_synthesizer(); }, clipboard);
  injector->initialise();

  return media::MediaRoomManager::create(std::move(executor),
                                         media::RoomManagerDeps{
                                             .create_room = [&platform] { return platform.create_room(); },
                                             .capturer = std::move(capturer),
                                             .injector = std::move(injector),
                                             .pointer = std::move(pointer),
                                             .clipboard = std::move(clipboard),
                                             .consent = std::move(consent),
                                         },
                                         timings);
}

}  // namespace zelbra
