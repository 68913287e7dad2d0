// Pointer images as the controller receives them: never larger than 128 × 128, hot
// spot scaled along, straight-alpha PNG.
#include "media/pointer_shape.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

namespace zelbra::media {
namespace {

PointerImage solid(std::uint32_t width, std::uint32_t height, std::int32_t hot_x, std::int32_t hot_y,
                   std::uint32_t pixel = 0xff204080) {
  PointerImage image;
  image.width = width;
  image.height = height;
  image.hot_x = hot_x;
  image.hot_y = hot_y;
  image.argb.assign(static_cast<std::size_t>(width) * height, pixel);
  return image;
}

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // straight alpha
};

Decoded decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) << png.message;
  png.format = PNG_FORMAT_RGBA;
  Decoded out{png.width, png.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(png))};
  EXPECT_TRUE(png_image_finish_read(&png, nullptr, out.rgba.data(), 0, nullptr)) << png.message;
  return out;
}

TEST(PointerShape, ShrinksToFit128AndScalesTheHotSpotButNeverEnlarges) {
  struct Case {
    std::uint32_t width, height;
    std::int32_t hot_x, hot_y;
    std::uint32_t want_width, want_height;
    float want_hot_x, want_hot_y;
  };
  const Case cases[] = {
      {256, 256, 10, 20, 128, 128, 5.0f, 10.0f},
      {32, 32, 3, 4, 32, 32, 3.0f, 4.0f},
      {128, 128, 127, 0, 128, 128, 127.0f, 0.0f},
      {300, 100, 150, 50, 128, 43, 64.0f, 50.0f * 128.0f / 300.0f},  // 42.67 rounds to 43
      {20, 512, 10, 256, 5, 128, 2.5f, 64.0f},
      {1000, 1, 0, 0, 128, 1, 0.0f, 0.0f},  // a side that would round to 0 keeps one pixel
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    auto shape = render_pointer_shape(solid(c.width, c.height, c.hot_x, c.hot_y));
    ASSERT_TRUE(shape);
    EXPECT_EQ(shape->width, c.want_width);
    EXPECT_EQ(shape->height, c.want_height);
    EXPECT_FLOAT_EQ(shape->hot_x, c.want_hot_x);
    EXPECT_FLOAT_EQ(shape->hot_y, c.want_hot_y);
    const Decoded png = decode_png(shape->png);
    EXPECT_EQ(png.width, c.want_width);
    EXPECT_EQ(png.height, c.want_height);
  }
}

TEST(PointerShape, UnscaledImageDecodesToItsStraightAlphaPixels) {
  // Premultiplied input: opaque, half-transparent, fully transparent, faint.
  PointerImage image = solid(2, 2, 0, 0);
  image.argb = {0xffff0000, 0x80004080, 0x00000000, 0x10080808};
  auto shape = render_pointer_shape(image);
  ASSERT_TRUE(shape);
  const Decoded png = decode_png(shape->png);
  ASSERT_EQ(png.width, 2u);
  ASSERT_EQ(png.height, 2u);
  const std::vector<std::uint8_t> want = {
      255, 0,   0,   255,  // opaque red
      0,   128, 255, 128,  // 0x40 and 0x80 at alpha 0x80 are 128 and 255 straight
      0,   0,   0,   0,    // transparent
      128, 128, 128, 16,   // 8 at alpha 16: 127.5 rounds up
  };
  EXPECT_EQ(png.rgba, want);
}

TEST(PointerShape, ShrinkingKeepsAnOpaqueImageOpaqueAndItsColour) {
  auto shape = render_pointer_shape(solid(256, 200, 0, 0, 0xff204080));
  ASSERT_TRUE(shape);
  const Decoded png = decode_png(shape->png);
  ASSERT_EQ(png.rgba.size(), std::size_t{128} * 100 * 4);
  for (std::size_t i = 0; i < png.rgba.size(); i += 4) {
    ASSERT_NEAR(png.rgba[i], 0x20, 1) << "pixel " << i / 4;
    ASSERT_NEAR(png.rgba[i + 1], 0x40, 1);
    ASSERT_NEAR(png.rgba[i + 2], 0x80, 1);
    ASSERT_EQ(png.rgba[i + 3], 255);
  }
}

TEST(PointerShape, EmptyOrInconsistentImagesYieldNothing) {
  EXPECT_FALSE(render_pointer_shape(solid(0, 16, 0, 0)));
  EXPECT_FALSE(render_pointer_shape(solid(16, 0, 0, 0)));
  PointerImage short_pixels = solid(16, 16, 0, 0);
  short_pixels.argb.resize(10);
  EXPECT_FALSE(render_pointer_shape(short_pixels));
}

TEST(PointerShape, HashFollowsPixelsSizeAndHotSpot) {
  const std::vector<std::uint32_t> pixels(16, 0xff000000);
  const auto base = pointer_image_hash(4, 4, 1, 1, pixels);
  EXPECT_EQ(base, pointer_image_hash(4, 4, 1, 1, pixels));
  EXPECT_NE(base, pointer_image_hash(2, 8, 1, 1, pixels));
  EXPECT_NE(base, pointer_image_hash(4, 4, 1, 2, pixels));
  auto changed = pixels;
  changed[5] = 0xff000001;
  EXPECT_NE(base, pointer_image_hash(4, 4, 1, 1, changed));
}

TEST(PointerShape, Base64MatchesTheRfcVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},  // both characters beyond the letters and digits
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(in.begin(), in.end())), want) << in;
  }
}

}  // namespace
}  // namespace zelbra::media
