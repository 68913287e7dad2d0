// The XFixes pointer source on a real X server: the image of the cursor under the
// pointer with its hot spot, no copy while it is unchanged, and the position.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/linux/x11/x11_connection.hpp"
#include "platform/linux/x11/x11_media.hpp"

// After the project's headers: Xlib's macros must not reach them.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace zelbra::platform::x11 {
namespace {

using namespace std::chrono_literals;

constexpr int kCursorSide = 16;
constexpr int kHotX = 3, kHotY = 5;
constexpr std::uint32_t kForeground = 0xffff0000;  // opaque red
constexpr std::uint32_t kBackground = 0xffffffff;  // opaque white

// The test cursor: left half foreground, right half background, last row transparent.
std::uint32_t expected_pixel(int x, int y) {
  if (y == kCursorSide - 1) return 0;
  return x < kCursorSide / 2 ? kForeground : kBackground;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// A mapped window at (100, 100), 200 × 200, that shows the test cursor.
class CursorWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Connection::open();
    ASSERT_TRUE(opened) << opened.error();
    connection_ = std::move(*opened);
    Display* display = connection_->display();
    window_ = XCreateSimpleWindow(display, connection_->root(), 100, 100, 200, 200, 0, 0, 0);

    unsigned char source_bits[kCursorSide * 2] = {};
    unsigned char mask_bits[kCursorSide * 2] = {};
    for (int row = 0; row < kCursorSide - 1; ++row) {
      source_bits[row * 2] = 0xff;  // bits are least significant first: columns 0-7
      mask_bits[row * 2] = mask_bits[row * 2 + 1] = 0xff;
    }
    Pixmap source = XCreateBitmapFromData(display, window_, reinterpret_cast<const char*>(source_bits),
                                          kCursorSide, kCursorSide);
    Pixmap mask = XCreateBitmapFromData(display, window_, reinterpret_cast<const char*>(mask_bits),
                                        kCursorSide, kCursorSide);
    XColor foreground{};
    foreground.red = 0xffff;
    XColor background{};
    background.red = background.green = background.blue = 0xffff;
    cursor_ = XCreatePixmapCursor(display, source, mask, &foreground, &background, kHotX, kHotY);
    XFreePixmap(display, source);
    XFreePixmap(display, mask);
    XDefineCursor(display, window_, cursor_);
    XMapWindow(display, window_);
    XSync(display, False);
    ASSERT_TRUE(eventually([&] {
      XWindowAttributes attributes{};
      return XGetWindowAttributes(display, window_, &attributes) && attributes.map_state == IsViewable;
    }));
  }

  void TearDown() override {
    if (!connection_) return;
    XDestroyWindow(connection_->display(), window_);
    XFreeCursor(connection_->display(), cursor_);
    XSync(connection_->display(), False);
  }

  void move_pointer(int x, int y) {
    Display* display = connection_->display();
    XTestFakeMotionEvent(display, DefaultScreen(display), x, y, CurrentTime);
    XSync(display, False);
  }

  static bool is_test_cursor(const media::PointerImage& image) {
    return image.width == kCursorSide && image.height == kCursorSide && image.hot_x == kHotX && image.hot_y == kHotY;
  }

  std::unique_ptr<Connection> connection_;
  Window window_ = 0;
  Cursor cursor_ = 0;
};

TEST_F(CursorWindow, ImageIsTheCursorUnderThePointerAndIsNotCopiedWhileUnchanged) {
  auto source = create_pointer_source();
  ASSERT_TRUE(source) << source.error();
  move_pointer(150, 150);

  std::optional<media::PointerImage> image;
  ASSERT_TRUE(eventually([&] {
    image = (*source)->image(std::nullopt);
    return image && is_test_cursor(*image);
  })) << "last image: " << (image ? std::to_string(image->width) + "x" + std::to_string(image->height) : "none");
  for (int y = 0; y < kCursorSide; ++y) {
    for (int x = 0; x < kCursorSide; ++x) {
      ASSERT_EQ(image->argb[y * kCursorSide + x], expected_pixel(x, y)) << "pixel " << x << "," << y;
    }
  }
  const std::uint64_t hash = image->hash;
  EXPECT_FALSE((*source)->image(hash)) << "an unchanged image is not handed out again";

  // Over the root window the server shows another cursor; back over the window, the
  // same image comes back with the same hash.
  move_pointer(1000, 800);
  std::optional<media::PointerImage> other;
  ASSERT_TRUE(eventually([&] {
    other = (*source)->image(hash);
    return other.has_value();
  }));
  EXPECT_NE(other->hash, hash);
  move_pointer(160, 160);
  std::optional<media::PointerImage> again;
  ASSERT_TRUE(eventually([&] {
    again = (*source)->image(other->hash);
    return again.has_value();
  }));
  EXPECT_EQ(again->hash, hash);
  EXPECT_TRUE(is_test_cursor(*again));
}

TEST_F(CursorWindow, PositionFollowsThePointer) {
  auto source = create_pointer_source();
  ASSERT_TRUE(source) << source.error();
  for (const media::PixelPoint target : {media::PixelPoint{321, 456}, media::PixelPoint{0, 0},
                                         media::PixelPoint{1919, 1079}}) {
    move_pointer(target.x, target.y);
    std::optional<media::PixelPoint> position;
    EXPECT_TRUE(eventually([&] {
      position = (*source)->position();
      return position == target;
    })) << "wanted " << target.x << "," << target.y << ", got "
        << (position ? std::to_string(position->x) + "," + std::to_string(position->y) : "none");
  }
}

}  // namespace
}  // namespace zelbra::platform::x11
