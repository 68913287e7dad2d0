// The XFixes pointer source on a real X server: the image of the cursor under the
// pointer with its hot spot, no copy while it is unchanged, and the position.
#include <gtest/gtest.h>

#include "platform/linux/x11/x11_media.hpp"
#include "x11/cursor_window.hpp"

namespace zelbra::platform::x11 {
namespace {

using namespace std::chrono_literals;
using testing::CursorWindow;
using testing::eventually;
using testing::expected_pixel;
using testing::kCursorSide;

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
