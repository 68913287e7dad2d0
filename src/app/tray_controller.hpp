// Keeps the platform tray's menu and icon in step with the consent state and the
// screen share, using the tray's menus and looks as data.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/tray.hpp"
#include "runtime/ui_dispatcher.hpp"
#include "tray/tray_icon.hpp"
#include "tray/tray_model.hpp"

namespace zelbra::tray {

// The public calls may come from any thread: they run on the UI
// thread. The controller must outlive what it has posted there.
class TrayController {
 public:
  // `offered` (the menu handler's) learns the request of every consent menu installed.
  TrayController(platform::Tray& tray, UiDispatcher& ui, std::shared_ptr<OfferedRequest> offered,
                 Tinting tinting = Tinting::None);
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // The idle menu and the idle look, as at start-up.
  void install();
  // With an offer the consent menu for its request, without one the idle menu. A
  // failure keeps the previous menu (and its request) and is logged.
  void set_tray_consent(std::optional<ConsentOffer> offer);
  // True: the sharing look; false: the idle look.
  void set_sharing_look(bool sharing);

 private:
  void apply_menu(const std::optional<ConsentOffer>& offer);
  void apply_look(Look look);

  platform::Tray& tray_;
  UiDispatcher& ui_;
  std::shared_ptr<OfferedRequest> offered_;
  Tinting tinting_;
};

}  // namespace zelbra::tray
