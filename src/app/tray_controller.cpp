#include "app/tray_controller.hpp"

#include "logging/log.hpp"

namespace zelbra::tray {

TrayController::TrayController(platform::Tray& tray, UiDispatcher& ui, Tinting tinting)
    : tray_(tray), ui_(ui), tinting_(tinting) {}

void TrayController::install() {
  ui_.post([this] {
    apply_menu(std::nullopt);
    apply_look(Look::Idle);
  });
}

void TrayController::set_tray_consent(std::optional<std::string> controller_name) {
  ui_.post([this, name = std::move(controller_name)] { apply_menu(name); });
}

void TrayController::set_sharing_look(bool sharing) {
  ui_.post([this, sharing] { apply_look(sharing ? Look::Sharing : Look::Idle); });
}

void TrayController::apply_menu(const std::optional<std::string>& controller_name) {
  if (auto set = tray_.set_menu(menu_for(controller_name)); !set) {
    log::warn(kLogTarget, "set_tray_consent: build menu failed", {log::field("error", set.error())});
  }
}

void TrayController::apply_look(Look look) {
  if (auto set = tray_.set_icon(icon_for(look, tinting_)); !set) {
    log::warn(kLogTarget, "tray icon update failed", {log::field("look", look_name(look)), log::field("error", set.error())});
  }
}

}  // namespace zelbra::tray
