// The pointer through XFixes: its image and hot spot as the server draws it, and
// its position relative to the primary monitor (the captured area).
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <chrono>
#include <mutex>

#include "media/pointer_shape.hpp"
#include "platform/linux/x11/x11_connection.hpp"
#include "platform/linux/x11/x11_media.hpp"

namespace zelbra::platform::x11 {

namespace {

// How long the primary monitor's origin is trusted before it is looked up again: a
// layout change is rare, and the lookup costs a trip to the server.
constexpr auto kMonitorRefresh = std::chrono::seconds(1);

class XFixesPointerSource final : public media::PointerSource {
 public:
  XFixesPointerSource(std::unique_ptr<Connection> connection, int event_base, bool notified)
      : connection_(std::move(connection)), event_base_(event_base), notified_(notified) {}

  std::optional<media::PixelPoint> position() override {
    std::lock_guard lock(mutex_);
    const auto origin = monitor_origin();
    if (!origin) return std::nullopt;
    Display* display = connection_->display();
    ErrorTrap trap(display);
    Window root_return = 0, child = 0;
    int root_x = 0, root_y = 0, window_x = 0, window_y = 0;
    unsigned int mask = 0;
    // False: the pointer is on another screen of this display.
    if (!XQueryPointer(display, connection_->root(), &root_return, &child, &root_x, &root_y, &window_x, &window_y,
                       &mask))
      return std::nullopt;
    if (trap.first_error_code()) return std::nullopt;
    return media::PixelPoint{root_x - origin->x, root_y - origin->y};
  }

  std::optional<media::PointerImage> image(std::optional<std::uint64_t> known_hash) override {
    std::lock_guard lock(mutex_);
    // With change notifications the image is fetched only after the server said it
    // changed; without them, on every call.
    if (!notified_ || drain_cursor_notifications() || !cached_) cached_ = fetch();
    if (!cached_ || cached_->hash == known_hash) return std::nullopt;
    return cached_;
  }

 private:
  struct Origin {
    std::int32_t x = 0, y = 0;
  };

  std::optional<Origin> monitor_origin() {
    const auto now = std::chrono::steady_clock::now();
    if (!origin_ || now - origin_read_ >= kMonitorRefresh) {
      if (auto monitor = primary_monitor()) {
        origin_ = Origin{monitor->x, monitor->y};
      } else {
        origin_.reset();
      }
      origin_read_ = now;
    }
    return origin_;
  }

  // True when the displayed cursor changed since the last call.
  bool drain_cursor_notifications() {
    Display* display = connection_->display();
    bool changed = false;
    XEvent event;
    while (XCheckTypedEvent(display, event_base_ + XFixesCursorNotify, &event)) changed = true;
    return changed;
  }

  std::optional<media::PointerImage> fetch() {
    Display* display = connection_->display();
    ErrorTrap trap(display);
    XFixesCursorImage* cursor = XFixesGetCursorImage(display);
    if (!cursor) return std::nullopt;
    media::PointerImage image;
    image.width = cursor->width;
    image.height = cursor->height;
    image.hot_x = cursor->xhot;
    image.hot_y = cursor->yhot;
    const std::size_t count = static_cast<std::size_t>(cursor->width) * cursor->height;
    image.argb.resize(count);
    // Xlib hands each 32-bit pixel over in an unsigned long.
    for (std::size_t i = 0; i < count; ++i) image.argb[i] = static_cast<std::uint32_t>(cursor->pixels[i]);
    XFree(cursor);
    image.hash = media::pointer_image_hash(image.width, image.height, image.hot_x, image.hot_y, image.argb);
    return image;
  }

  std::mutex mutex_;
  std::unique_ptr<Connection> connection_;
  int event_base_;
  bool notified_;
  std::optional<media::PointerImage> cached_;
  std::optional<Origin> origin_;
  std::chrono::steady_clock::time_point origin_read_;
};

}  // namespace

Result<std::unique_ptr<media::PointerSource>> create_pointer_source() {
  auto connection = Connection::open();
  if (!connection) return connection.failure();
  Display* display = (*connection)->display();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XFixesQueryExtension(display, &event_base, &error_base) || !XFixesQueryVersion(display, &major, &minor) ||
      major < 1)
    return fail(ErrorKind::Unavailable, "no XFixes extension: the pointer image cannot be read");

  // Without notifications the image is simply read on every call.
  ErrorTrap trap(display);
  XFixesSelectCursorInput(display, (*connection)->root(), XFixesDisplayCursorNotifyMask);
  const bool notified = !trap.sync_and_take();
  return std::unique_ptr<media::PointerSource>(
      new XFixesPointerSource(std::move(*connection), event_base, notified));
}

}  // namespace zelbra::platform::x11
