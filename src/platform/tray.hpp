// The desktop's tray (status) icon with its menu. The core hands it whole menus and
// whole images; the adapter only renders them and reports what the user chose.
#pragma once

#include <functional>
#include <string>

#include "tray/tray_icon.hpp"
#include "tray/tray_model.hpp"
#include "util/result.hpp"

namespace zelbra::platform {

class Tray {
 public:
  using ItemHandler = std::function<void(const std::string& item_id)>;
  using ClickHandler = std::function<void()>;

  virtual ~Tray() = default;

  // Everything below: UI thread only.

  // Replaces the whole menu. On failure the previous menu stays.
  virtual Result<void> set_menu(const tray::Menu& menu) = 0;
  // Replaces the icon image. On failure the previous image stays.
  virtual Result<void> set_icon(const tray::IconImage& image) = 0;
  // Called with the id of the item the user chose.
  virtual void set_item_handler(ItemHandler handler) = 0;
  // Called when the icon itself is activated, where the desktop offers that.
  virtual void set_click_handler(ClickHandler handler) = 0;
};

}  // namespace zelbra::platform
