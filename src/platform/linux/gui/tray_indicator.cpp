#include "platform/linux/gui/tray_indicator.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace zelbra::platform {
namespace {

constexpr std::string_view kFilePrefix = "zelbra-tray-";
constexpr std::string_view kFileSuffix = ".png";

std::string take_error(GError* error, std::string_view what) {
  std::string text(what);
  if (error) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return text;
}

// Icon names are "zelbra-tray-<pid>-<serial>": a new name for every image, because
// panels cache icons by name and would keep showing the old look.
std::string icon_name(std::uint64_t serial) {
  return std::string(kFilePrefix) + std::to_string(::getpid()) + "-" + std::to_string(serial);
}

void remove_stale_icons(const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(kFilePrefix) && name.ends_with(kFileSuffix)) {
      std::error_code ignored;
      std::filesystem::remove(entry.path(), ignored);
    }
  }
}

}  // namespace

// Shared with every menu item's signal data, so an item activated while the tray is
// being torn down finds empty handlers instead of a dangling tray.
struct IndicatorTray::Handlers {
  ItemHandler on_item;
  ClickHandler on_click;
};

namespace {

struct ItemData {
  std::shared_ptr<IndicatorTray::Handlers> handlers;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<ItemData*>(data);
  // A copy: the handler may replace the menu, which frees this item's data.
  auto handler = item->handlers->on_item;
  const std::string id = item->id;
  if (handler) handler(id);
}

}  // namespace

Result<void> write_icon_png(const std::filesystem::path& path, const tray::IconImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
    return fail("tray icon: " + std::to_string(image.rgba.size()) + " bytes do not make a " +
                std::to_string(image.width) + "x" + std::to_string(image.height) + " RGBA image");
  }
  // GdkPixbuf takes straight RGBA as it is; the pixels outlive the pixbuf.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4, nullptr, nullptr);
  if (!pixbuf) return fail("tray icon: cannot wrap the pixels");
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) return fail(take_error(error, "tray icon: PNG encoding failed"));
  // Written beside the target and renamed over it, so a reader never sees half a file.
  const gboolean written =
      g_file_set_contents_full(path.c_str(), png, static_cast<gssize>(size), G_FILE_SET_CONTENTS_CONSISTENT, 0600, &error);
  g_free(png);
  if (!written) return fail(take_error(error, "tray icon: cannot write " + path.string()));
  return {};
}

Result<std::unique_ptr<IndicatorTray>> IndicatorTray::create(std::filesystem::path icon_dir) {
  std::error_code ec;
  std::filesystem::create_directories(icon_dir, ec);
  if (ec) return fail("tray icon directory " + icon_dir.string() + ": " + ec.message());
  // Icons are not secret, but nobody else needs to write where the panel reads from.
  ::chmod(icon_dir.c_str(), 0700);
  remove_stale_icons(icon_dir);

  // Without a menu and an image the indicator stays passive (hidden).
  AppIndicator* indicator = app_indicator_new_with_path("app.zelbra.desktop", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                        icon_dir.c_str());
  if (!indicator) return fail("tray: cannot create the indicator");
  app_indicator_set_title(indicator, "zelbra");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  return std::unique_ptr<IndicatorTray>(new IndicatorTray(std::move(icon_dir), indicator));
}

IndicatorTray::IndicatorTray(std::filesystem::path icon_dir, AppIndicator* indicator)
    : icon_dir_(std::move(icon_dir)), indicator_(indicator), handlers_(std::make_shared<Handlers>()) {}

IndicatorTray::~IndicatorTray() {
  handlers_->on_item = nullptr;
  handlers_->on_click = nullptr;
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator_);
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (icon_file_) {
    std::error_code ignored;
    std::filesystem::remove(*icon_file_, ignored);
  }
}

Result<void> IndicatorTray::set_menu(const tray::Menu& menu) {
  GtkWidget* built = gtk_menu_new();
  g_object_ref_sink(built);
  GtkWidget* show_item = nullptr;
  for (const auto& item : menu) {
    GtkWidget* widget = nullptr;
    if (item.separator) {
      widget = gtk_separator_menu_item_new();
    } else {
      if (item.id.empty() || !g_utf8_validate(item.label.data(), static_cast<gssize>(item.label.size()), nullptr)) {
        gtk_widget_destroy(built);
        g_object_unref(built);
        return fail("tray menu item \"" + item.id + "\" has no id or a label that is not UTF-8");
      }
      // Plain labels: a name from the back end must not turn '_' into a mnemonic.
      widget = gtk_menu_item_new_with_label(item.label.c_str());
      gtk_widget_set_sensitive(widget, item.enabled);
      g_signal_connect_data(
          widget, "activate", G_CALLBACK(on_item_activate), new ItemData{handlers_, item.id},
          +[](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }, GConnectFlags(0));
      if (item.id == tray::kShowId) show_item = widget;
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(built), widget);
  }
  // The middle-click target is dropped first: installing a menu makes the indicator
  // look up the old target's parents, and GTK logs a critical for that walk.
  app_indicator_set_secondary_activate_target(indicator_, nullptr);
  app_indicator_set_menu(indicator_, GTK_MENU(built));
  app_indicator_set_secondary_activate_target(indicator_, show_item);
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  menu_ = built;
  activate_when_ready();
  return {};
}

Result<void> IndicatorTray::set_icon(const tray::IconImage& image) {
  const std::string name = icon_name(++icon_serial_);
  const auto path = icon_dir_ / (name + std::string(kFileSuffix));
  if (auto written = write_icon_png(path, image); !written) return written;
  app_indicator_set_icon_full(indicator_, name.c_str(), "zelbra");
  if (icon_file_) {
    std::error_code ignored;
    std::filesystem::remove(*icon_file_, ignored);
  }
  icon_file_ = path;
  activate_when_ready();
  return {};
}

void IndicatorTray::set_item_handler(ItemHandler handler) { handlers_->on_item = std::move(handler); }

void IndicatorTray::set_click_handler(ClickHandler handler) { handlers_->on_click = std::move(handler); }

void IndicatorTray::activate_when_ready() {
  if (menu_ && icon_file_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace zelbra::platform
