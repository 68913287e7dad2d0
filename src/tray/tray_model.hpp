// The tray's behaviour without the tray: its menus as plain data, the item ids and
// labels and what each item does. The consent actions go through TrayActions, so the tray knows
// nothing of the consent manager beyond these few calls.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tray/tray_icon.hpp"
#include "runtime/task_group.hpp"
#include "util/result.hpp"

namespace zelbra::tray {

inline constexpr std::string_view kIconId = "main";

inline constexpr std::string_view kStopShareId = "tray_stop_share";
inline constexpr std::string_view kConsentAllowId = "tray_consent_allow";
inline constexpr std::string_view kConsentDenyId = "tray_consent_deny";
inline constexpr std::string_view kShowId = "tray_show";
inline constexpr std::string_view kQuitId = "tray_quit";

inline constexpr std::string_view kStopShareLabel = "Zatrzymaj udostępnianie";
inline constexpr std::string_view kConsentDenyLabel = "✗ Odmów";
inline constexpr std::string_view kShowLabel = "Pokaż okno";
inline constexpr std::string_view kQuitLabel = "Zakończ";

// Shown on the allow item when a request names no controller.
inline constexpr std::string_view kDefaultControllerName = "Nauczyciel";
// The revoke reason of the "stop sharing" item.
inline constexpr std::string_view kStopShareReason = "controllee_stopped";

inline constexpr std::string_view kLogTarget = "zelbra_desktop_lib::tray";

struct MenuItem {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;

  static MenuItem entry(std::string_view id, std::string_view label);
  static MenuItem divider();
  bool operator==(const MenuItem&) const = default;
};

using Menu = std::vector<MenuItem>;

// "✓ Pozwól sterować: {name}". The name comes from the back end; ill-formed UTF-8
// is repaired because the toolkits refuse such labels.
std::string allow_label(std::string_view controller_name);

// Stop sharing, separator, show, quit.
Menu idle_menu();
// Allow (with the name), deny, separator, show, quit.
Menu consent_menu(std::string_view controller_name);
// With a name the consent menu, without one the idle menu.
Menu menu_for(const std::optional<std::string>& controller_name);

// The name to show for a control request: its controller's name, or "Nauczyciel"
// when the request names nobody.
std::string controller_display_name(std::string_view controller_name);

// The consent menu for one control request: its items act on that request alone.
struct ConsentOffer {
  std::string request_id;
  std::string controller_name;  // as shown
};

// The request the installed consent menu was built for, none while the idle menu is
// installed. Written as a menu is installed and read as an item is chosen (both on
// the UI thread), so a click always acts on the request of the menu it was made in,
// never on one that arrived since.
class OfferedRequest {
 public:
  void set(std::optional<std::string> request_id);
  std::optional<std::string> get() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> request_id_;
};

// What the menu items do. show_main_window and quit are called on the UI thread;
// the consent calls run as tasks on the runtime and use the consent manager's own
// locking.
class TrayActions {
 public:
  virtual ~TrayActions() = default;
  // Shows, un-minimises and focuses the main window; failures are ignored.
  virtual void show_main_window() = 0;
  // Ends the application with exit status 0.
  virtual void quit() = 0;
  // Grants the request; the error text when the grant fails.
  virtual boost::asio::awaitable<Result<void>> grant(std::string request_id) = 0;
  // Denies the request (not as a time-out); never fails.
  virtual boost::asio::awaitable<void> deny(std::string request_id) = 0;
  // Ends remote control with the reason; never fails.
  virtual boost::asio::awaitable<void> revoke(std::string reason) = 0;
};

// Routes a chosen menu item to its action. Unknown ids are ignored.
class TrayMenuHandler {
 public:
  TrayMenuHandler(std::shared_ptr<TrayActions> actions, boost::asio::any_io_executor runtime);
  TrayMenuHandler(const TrayMenuHandler&) = delete;
  TrayMenuHandler& operator=(const TrayMenuHandler&) = delete;

  // Called by the shell on the UI thread.
  void on_item(std::string_view id);
  // Where the tray's controller notes the request of the menu it installs.
  const std::shared_ptr<OfferedRequest>& offered() const { return offered_; }

  // Consent tasks started and not yet finished.
  std::size_t running() const { return tasks_.running(); }

 private:
  std::shared_ptr<TrayActions> actions_;
  std::shared_ptr<OfferedRequest> offered_ = std::make_shared<OfferedRequest>();
  TaskGroup tasks_;
};

}  // namespace zelbra::tray
