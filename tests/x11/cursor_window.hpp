// A mapped test window that shows a pixmap cursor of known pixels and hot spot, and
// XTest moves of the pointer. Include after every non-X header.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "media/pointer_source.hpp"
#include "platform/linux/x11/x11_connection.hpp"
// Last: Xlib's macros must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace zelbra::platform::x11::testing {

using namespace std::chrono_literals;

constexpr int kCursorSide = 16;
constexpr int kHotX = 3, kHotY = 5;
constexpr std::uint32_t kForeground = 0xffff0000;  // opaque red
constexpr std::uint32_t kBackground = 0xffffffff;  // opaque white

// The test cursor: left half foreground, right half background, last row transparent.
inline std::uint32_t expected_pixel(int x, int y) {
  if (y == kCursorSide - 1) return 0;
  return x < kCursorSide / 2 ? kForeground : kBackground;
}

inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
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

}  // namespace zelbra::platform::x11::testing
