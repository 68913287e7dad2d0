/*
 * Hands menu and icon changes to the UI dispatcher as posted tasks, and those tasks are what touch
 * the tray. A menu task updates the tray first and then the request shared with the menu handler.
 * Icon tasks touch neither the menu nor that request.
 */
#include "app/tray_controller.hpp"

#include "logging/log.hpp"

namespace zelbra::tray {

TrayController::TrayController(platform::Tray& tray, UiDispatcher& ui, std::shared_ptr<OfferedRequest> offered,
                               Tinting tinting)
    : tray_(tray), ui_(ui), offered_(std::move(offered)), tinting_(tinting) {}

void TrayController::install() {
  ui_.post([this] {
    apply_menu(std::nullopt);
    apply_look(Look::Idle);
  });
}

void TrayController::set_tray_consent(std::optional<ConsentOffer> offer) {
  ui_.post([this, offer = std::move(offer)] { apply_menu(offer); });
}

void TrayController::set_sharing_look(bool sharing) {
  ui_.post([this, sharing] { apply_look(sharing ? Look::Sharing : Look::Idle); });
}

void TrayController::apply_menu(const std::optional<ConsentOffer>& offer) {
  const auto name = offer ? std::optional<std::string>(offer->controller_name) : std::nullopt;
  // The order matters: recording the request before the menu is in place would let a failed build
  // leave the old menu answering for the new request.
  if (auto set = tray_.set_menu(menu_for(name)); !set) {
    log::warn(kLogTarget, "set_tray_consent: build menu failed", {log::field("error", set.error())});
    return;
  }
  if (offered_) offered_->set(offer ? std::optional<std::string>(offer->request_id) : std::nullopt);
}

void TrayController::apply_look(Look look) {
  if (auto set = tray_.set_icon(icon_for(look, tinting_)); !set) {
    log::warn(kLogTarget, "tray icon update failed", {log::field("look", look_name(look)), log::field("error", set.error())});
  }
}

}  // namespace zelbra::tray
