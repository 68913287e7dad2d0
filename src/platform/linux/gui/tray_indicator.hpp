// The tray on Linux: an Ayatana AppIndicator (StatusNotifierItem). Where the panel
// has no StatusNotifier host, the library itself falls back to a GtkStatusIcon.
// The indicator shows icons by name from a theme path, so each image is written as
// a PNG under a fresh name and the indicator is pointed at it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/tray.hpp"
#include "util/result.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace zelbra::platform {

// Encodes straight RGBA pixels as a PNG file, replacing `path` atomically.
Result<void> write_icon_png(const std::filesystem::path& path, const tray::IconImage& image);

class IndicatorTray final : public Tray {
 public:
  // UI thread. `icon_dir` holds the icon files; it is created (mode 0700) when
  // missing, and icon files an earlier run left there are removed.
  static Result<std::unique_ptr<IndicatorTray>> create(std::filesystem::path icon_dir);
  ~IndicatorTray() override;
  IndicatorTray(const IndicatorTray&) = delete;
  IndicatorTray& operator=(const IndicatorTray&) = delete;

  Result<void> set_menu(const tray::Menu& menu) override;
  Result<void> set_icon(const tray::IconImage& image) override;
  void set_item_handler(ItemHandler handler) override;
  // AppIndicator reports no plain clicks (a click opens the menu). A middle click
  // activates the "tray_show" item when the menu has one, which is reported to the
  // item handler like choosing it; this handler is kept for shells that report clicks.
  void set_click_handler(ClickHandler handler) override;

  // The icon file currently shown and the menu last installed, for tests.
  const std::optional<std::filesystem::path>& icon_file() const { return icon_file_; }
  GtkWidget* menu_widget() const { return menu_; }

  struct Handlers;

 private:
  IndicatorTray(std::filesystem::path icon_dir, AppIndicator* indicator);
  void activate_when_ready();

  std::filesystem::path icon_dir_;
  AppIndicator* indicator_;
  GtkWidget* menu_ = nullptr;  // our own reference
  std::optional<std::filesystem::path> icon_file_;
  std::uint64_t icon_serial_ = 0;
  std::shared_ptr<Handlers> handlers_;
};

}  // namespace zelbra::platform
