// The AppIndicator tray on a real GTK: icon files written as PNGs that decode to
// the drawn pixels, a fresh file per image, and menus built from the model whose
// items report their ids. Runs under Xvfb on a private session bus; without a
// display it skips.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "tray/tray_model.hpp"
#include "platform/linux/gui/tray_indicator.hpp"

namespace zelbra {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    do {
      path_ = fs::temp_directory_path() / ("zelbra-tray-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    } while (!fs::create_directory(path_));
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Straight RGBA of a PNG file, or empty when it does not decode.
std::vector<std::uint8_t> decode(const fs::path& path, int& width, int& height) {
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (!pixbuf) {
    ADD_FAILURE() << (error ? error->message : "no pixbuf");
    if (error) g_error_free(error);
    return {};
  }
  width = gdk_pixbuf_get_width(pixbuf);
  height = gdk_pixbuf_get_height(pixbuf);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  EXPECT_EQ(gdk_pixbuf_get_n_channels(pixbuf), 4);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  std::vector<std::uint8_t> rgba;
  for (int row = 0; row < height; ++row) rgba.insert(rgba.end(), pixels + row * stride, pixels + row * stride + width * 4);
  g_object_unref(pixbuf);
  return rgba;
}

TEST(IconPng, RoundTripsTheDrawnPixels) {
  TempDir dir;
  for (auto look : {tray::Look::Idle, tray::Look::Sharing}) {
    const auto image = tray::icon_for(look);
    const auto path = dir.path() / "icon.png";
    ASSERT_TRUE(platform::write_icon_png(path, image).ok());
    int width = 0, height = 0;
    EXPECT_EQ(decode(path, width, height), image.rgba) << tray::look_name(look);
    EXPECT_EQ(width, 36);
    EXPECT_EQ(height, 36);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(IconPng, RejectsPixelsThatDoNotMatchTheSize) {
  TempDir dir;
  struct Case {
    int width, height;
    std::size_t bytes;
  };
  for (const auto& c : std::vector<Case>{{36, 36, 36 * 36 * 4 - 1}, {0, 0, 0}, {-1, 4, 16}, {36, 36, 0}}) {
    tray::IconImage image{.width = c.width, .height = c.height, .rgba = std::vector<std::uint8_t>(c.bytes)};
    auto written = platform::write_icon_png(dir.path() / "bad.png", image);
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().find("do not make a"), std::string::npos) << written.error();
    EXPECT_FALSE(fs::exists(dir.path() / "bad.png"));
  }
}

TEST(IconPng, UnwritableDirectoryIsAnError) {
  auto written = platform::write_icon_png("/nonexistent-zelbra-dir/icon.png", tray::icon_for(tray::Look::Idle));
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("tray icon: cannot write /nonexistent-zelbra-dir/icon.png"), std::string::npos)
      << written.error();
}

class IndicatorTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }
};

std::vector<GtkWidget*> items_of(GtkWidget* menu) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(children);
  return out;
}

TEST_F(IndicatorTrayTest, MenusFollowTheModelAndReportTheChosenId) {
  TempDir dir;
  auto created = platform::IndicatorTray::create(dir.path() / "tray");
  ASSERT_TRUE(created.ok()) << created.error();
  auto& tray = *created.value();
  std::vector<std::string> chosen;
  tray.set_item_handler([&](const std::string& id) { chosen.push_back(id); });

  for (const auto& model : {tray::idle_menu(), tray::consent_menu("Pani_Ewa")}) {
    ASSERT_TRUE(tray.set_menu(model).ok());
    auto items = items_of(tray.menu_widget());
    ASSERT_EQ(items.size(), model.size());
    chosen.clear();
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < model.size(); ++i) {
      if (model[i].separator) {
        EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(items[i])) << i;
        continue;
      }
      // The label as it stands: no mnemonic made of the name's underscore.
      EXPECT_EQ(gtk_menu_item_get_label(GTK_MENU_ITEM(items[i])), model[i].label);
      EXPECT_FALSE(gtk_menu_item_get_use_underline(GTK_MENU_ITEM(items[i])));
      gtk_menu_item_activate(GTK_MENU_ITEM(items[i]));
      expected.push_back(model[i].id);
    }
    EXPECT_EQ(chosen, expected);
  }
}

TEST_F(IndicatorTrayTest, BadMenuKeepsThePreviousOne) {
  TempDir dir;
  auto created = platform::IndicatorTray::create(dir.path());
  ASSERT_TRUE(created.ok()) << created.error();
  auto& tray = *created.value();
  ASSERT_TRUE(tray.set_menu(tray::idle_menu()).ok());
  GtkWidget* before = tray.menu_widget();

  auto bad = tray::consent_menu("x");
  bad[0].label = std::string("\xff");
  EXPECT_FALSE(tray.set_menu(bad).ok());
  EXPECT_EQ(tray.menu_widget(), before);
  EXPECT_EQ(items_of(before).size(), tray::idle_menu().size());
}

TEST_F(IndicatorTrayTest, EachImageGetsAFreshFileAndTheOldOneGoes) {
  TempDir dir;
  const auto icons = dir.path() / "tray";
  fs::create_directories(icons);
  { std::ofstream(icons / "zelbra-tray-1-1.png") << "left by an earlier run"; }
  { std::ofstream(icons / "keep.txt") << "not ours"; }

  std::optional<fs::path> first;
  {
    auto created = platform::IndicatorTray::create(icons);
    ASSERT_TRUE(created.ok()) << created.error();
    auto& tray = *created.value();
    EXPECT_FALSE(fs::exists(icons / "zelbra-tray-1-1.png"));
    EXPECT_TRUE(fs::exists(icons / "keep.txt"));
    EXPECT_EQ(fs::status(icons).permissions() & fs::perms::all, fs::perms::owner_all);

    ASSERT_TRUE(tray.set_icon(tray::icon_for(tray::Look::Idle)).ok());
    first = tray.icon_file();
    ASSERT_TRUE(first && fs::exists(*first));

    ASSERT_TRUE(tray.set_icon(tray::icon_for(tray::Look::Sharing)).ok());
    const auto second = tray.icon_file();
    ASSERT_TRUE(second && fs::exists(*second));
    EXPECT_NE(*first, *second);
    EXPECT_FALSE(fs::exists(*first));
    int width = 0, height = 0;
    EXPECT_EQ(decode(*second, width, height), tray::icon_for(tray::Look::Sharing).rgba);

    // A failed write leaves the shown file in place.
    tray::IconImage broken{.rgba = {1, 2, 3}};
    EXPECT_FALSE(tray.set_icon(broken).ok());
    EXPECT_EQ(tray.icon_file(), second);
    EXPECT_TRUE(fs::exists(*second));
    first = second;
  }
  EXPECT_FALSE(fs::exists(*first)) << "the tray removes its icon when it goes";
}

// A stand-in for the panel's StatusNotifierWatcher on the private bus: it records
// the items that register, so the test can read their properties like a panel does.
class FakeWatcher {
 public:
  explicit FakeWatcher(GDBusConnection* bus) : bus_(bus) {
    static const char kXml[] =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method, GVariant* params,
            GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<FakeWatcher*>(data);
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* item = nullptr;
            g_variant_get(params, "(&s)", &item);
            self->item_owner = sender;
            self->item_path = item;
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
            gpointer) -> GVariant* {
          if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    registration_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable,
                                                      this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer data) { static_cast<FakeWatcher*>(data)->named = true; }, nullptr,
        this, nullptr);
  }
  ~FakeWatcher() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, registration_);
    g_dbus_node_info_unref(info_);
  }

  // The item's properties, read over the bus as a panel would.
  GVariant* item_properties() {
    GVariant* reply = nullptr;
    g_dbus_connection_call(
        bus_, item_owner.c_str(), item_path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
        g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          *static_cast<GVariant**>(data) = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        },
        &reply);
    spin_until([&] { return reply != nullptr; });
    return reply;
  }

  bool named = false;
  std::string item_owner;
  std::string item_path;

  // Runs the main loop until the condition holds; the bound only stops a hung test.
  static bool spin_until(const std::function<bool()>& done) {
    const gint64 give_up = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (!done() && g_get_monotonic_time() < give_up) {
      if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    }
    return done();
  }

 private:
  GDBusConnection* bus_;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
};

std::string string_property(GVariant* all, const char* name) {
  GVariant* dict = g_variant_get_child_value(all, 0);
  GVariant* value = g_variant_lookup_value(dict, name, G_VARIANT_TYPE_STRING);
  std::string out = value ? g_variant_get_string(value, nullptr) : "<missing>";
  if (value) g_variant_unref(value);
  g_variant_unref(dict);
  return out;
}

TEST_F(IndicatorTrayTest, PanelsSeeTheIconFileAndEachNewLook) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) GTEST_SKIP() << "no session bus";
  FakeWatcher watcher(bus);
  ASSERT_TRUE(FakeWatcher::spin_until([&] { return watcher.named; }));

  TempDir dir;
  auto created = platform::IndicatorTray::create(dir.path());
  ASSERT_TRUE(created.ok()) << created.error();
  auto& tray = *created.value();
  ASSERT_TRUE(tray.set_menu(tray::idle_menu()).ok());
  ASSERT_TRUE(tray.set_icon(tray::icon_for(tray::Look::Idle)).ok());
  ASSERT_TRUE(FakeWatcher::spin_until([&] { return !watcher.item_path.empty(); })) << "the item never registered";

  GVariant* props = watcher.item_properties();
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(string_property(props, "IconThemePath"), dir.path().string());
  EXPECT_EQ(string_property(props, "IconName"), tray.icon_file()->stem().string());
  EXPECT_EQ(string_property(props, "Status"), "Active");
  g_variant_unref(props);

  ASSERT_TRUE(tray.set_icon(tray::icon_for(tray::Look::Sharing)).ok());
  props = watcher.item_properties();
  ASSERT_NE(props, nullptr);
  EXPECT_EQ(string_property(props, "IconName"), tray.icon_file()->stem().string());
  EXPECT_TRUE(fs::exists(dir.path() / (string_property(props, "IconName") + ".png")));
  g_variant_unref(props);
  g_object_unref(bus);
}

}  // namespace
}  // namespace zelbra
