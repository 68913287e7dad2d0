/*
 * Turns a premultiplied ARGB cursor image into a small PNG, and supplies the hash and base64 text
 * for such data. render_pointer_shape checks the pixel count, picks one scale for both axes,
 * resamples through pixman only when the rounded size differs, then converts to straight alpha and
 * encodes with libpng. The steps share no state and hand plain vectors along; a failure in
 * shrinking or encoding yields no shape.
 */
#include "media/pointer_shape.hpp"

#include <pixman.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace zelbra::media {

namespace {

constexpr float kMaxSide = 128.0f;
// A side shorter than one pixel has nothing to show.
constexpr float kMinSide = 0.99999997f;

// Keeps at least one pixel, so a thin image survives shrinking: for 512 × 1 the scale is 0.25, and
// the height 0.25 rounds to 0 and becomes 1.
std::uint32_t target_side(float side, float scale) {
  const double scaled = std::round(static_cast<double>(side) * scale);  // half away from zero
  // Tested before the cast, because converting an out-of-range double to an integer is undefined;
  // the negated form catches NaN too.
  if (!(scaled < static_cast<double>(std::numeric_limits<std::uint32_t>::max())))
    return std::numeric_limits<std::uint32_t>::max();
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(scaled));
}

struct PixmanImageDeleter {
  void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, PixmanImageDeleter>;

// Shrinks premultiplied ARGB with a Lanczos-3 filter. Resampling premultiplied pixels
// keeps transparent pixels' colours from bleeding into the visible ones.
std::optional<std::vector<std::uint32_t>> shrink(const PointerImage& image, std::uint32_t width,
                                                 std::uint32_t height) {
  if (image.width > 0x7fff || image.height > 0x7fff) return std::nullopt;  // pixman's coordinate range
  // pixman reads through a non-const pointer but does not write to a source image.
  auto* source_bits = const_cast<std::uint32_t*>(image.argb.data());
  PixmanImage source(pixman_image_create_bits(PIXMAN_a8r8g8b8, static_cast<int>(image.width),
                                              static_cast<int>(image.height), source_bits,
                                              static_cast<int>(image.width * 4)));
  // pixman keeps a pointer to these pixels rather than a copy, so the vector must not be resized
  // while target is in use.
  std::vector<std::uint32_t> out(static_cast<std::size_t>(width) * height);
  PixmanImage target(pixman_image_create_bits(PIXMAN_a8r8g8b8, static_cast<int>(width), static_cast<int>(height),
                                              out.data(), static_cast<int>(width * 4)));
  if (!source || !target) return std::nullopt;

  // The transform maps target pixels to source pixels, one factor per axis, so the
  // whole source lands on the whole (rounded) target.
  const double factor_x = static_cast<double>(image.width) / width;
  // Rounding can make the factors differ slightly: 300 × 101 becomes 128 × 43, giving about 2.344
  // across and 2.349 down.
  const double factor_y = static_cast<double>(image.height) / height;
  pixman_transform_t transform;
  pixman_transform_init_scale(&transform, pixman_double_to_fixed(factor_x), pixman_double_to_fixed(factor_y));
  if (!pixman_image_set_transform(source.get(), &transform)) return std::nullopt;

  int n_params = 0;
  // The factors stretch the Lanczos kernel over all the source pixels that one target pixel
  // covers; without them shrinking would skip pixels. The closing 4s are subsample bits, 16 filter
  // phases per axis.
  pixman_fixed_t* params = pixman_filter_create_separable_convolution(
      &n_params, pixman_double_to_fixed(factor_x), pixman_double_to_fixed(factor_y), PIXMAN_KERNEL_IMPULSE,
      PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_LANCZOS3, 4, 4);
  if (!params) return std::nullopt;
  const bool filter_set =
      pixman_image_set_filter(source.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, params, n_params);
  // pixman has copied the parameters by now, so they are freed whether or not setting the filter
  // succeeded.
  free(params);
  if (!filter_set) return std::nullopt;
  // Near the border the kernel reaches outside the source; repeating the edge pixels there keeps
  // transparent black from fading the rim.
  pixman_image_set_repeat(source.get(), PIXMAN_REPEAT_PAD);

  pixman_image_composite32(PIXMAN_OP_SRC, source.get(), nullptr, target.get(), 0, 0, 0, 0, 0, 0,
                           static_cast<int>(width), static_cast<int>(height));
  return out;
}

// Premultiplied 0xAARRGGBB to straight-alpha RGBA bytes, as PNG stores them.
std::vector<std::uint8_t> to_straight_rgba(const std::vector<std::uint32_t>& argb) {
  std::vector<std::uint8_t> rgba(argb.size() * 4);
  // Adding half of alpha rounds to nearest: colour 64 at alpha 128 gives (16320 + 64) / 128 = 128.
  // Alpha must not be zero.
  auto unpremultiply = [](std::uint32_t colour, std::uint32_t alpha) -> std::uint8_t {
    // The filter may overshoot a colour above its alpha; clamp rather than wrap.
    return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (colour * 255 + alpha / 2) / alpha));
  };
  for (std::size_t i = 0; i < argb.size(); ++i) {
    const std::uint32_t pixel = argb[i];
    const std::uint32_t a = pixel >> 24;
    std::uint8_t* out = &rgba[i * 4];
    // No colour can be recovered at zero alpha, and the division would fail.
    if (a == 0) {
      out[0] = out[1] = out[2] = out[3] = 0;
      continue;
    }
    out[0] = unpremultiply((pixel >> 16) & 0xff, a);
    out[1] = unpremultiply((pixel >> 8) & 0xff, a);
    out[2] = unpremultiply(pixel & 0xff, a);
    out[3] = static_cast<std::uint8_t>(a);
  }
  return rgba;
}

// Runs libpng twice: with no buffer it only reports the size needed, then it writes into a buffer
// of that size. A row stride of 0 means tightly packed rows.
std::optional<std::vector<std::uint8_t>> encode_png(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                                    std::uint32_t height) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  png.width = width;
  png.height = height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&png, bytes.data(), &size, 0, rgba.data(), 0, nullptr)) {
    png_image_free(&png);
    return std::nullopt;
  }
  bytes.resize(size);
  return bytes;
}

}  // namespace

std::optional<PointerShape> render_pointer_shape(const PointerImage& image) {
  const auto w = static_cast<float>(image.width);
  const auto h = static_cast<float>(image.height);
  if (!(w >= kMinSide) || !(h >= kMinSide)) return std::nullopt;
  // pixman gets a bare pointer without a length, so a short vector would be read past its end.
  if (image.argb.size() != static_cast<std::size_t>(image.width) * image.height) return std::nullopt;

  // Capped at 1 so small images are not enlarged. A 256 × 64 image gets 0.5 and becomes 128 × 32;
  // its hot spot 10, 7 moves to 5, 3.5 and stays fractional.
  const float scale = std::min(1.0f, kMaxSide / std::max(w, h));
  PointerShape shape;
  shape.width = target_side(w, scale);
  shape.height = target_side(h, scale);
  shape.hot_x = static_cast<float>(image.hot_x) * scale;
  shape.hot_y = static_cast<float>(image.hot_y) * scale;

  std::vector<std::uint8_t> rgba;
  if (shape.width == image.width && shape.height == image.height) {
    rgba = to_straight_rgba(image.argb);  // unscaled: the pixels as they are
  } else {
    auto shrunk = shrink(image, shape.width, shape.height);
    if (!shrunk) return std::nullopt;
    rgba = to_straight_rgba(*shrunk);
  }
  auto png = encode_png(rgba, shape.width, shape.height);
  if (!png) return std::nullopt;
  shape.png = std::move(*png);
  return shape;
}

std::uint64_t pointer_image_hash(std::uint32_t width, std::uint32_t height, std::int32_t hot_x, std::int32_t hot_y,
                                 std::span<const std::uint32_t> argb) {
  // FNV-1a, 64 bits, over the little-endian bytes of the fields and then the pixels.
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // Shifting takes the low byte first whatever the machine's byte order, so the hash is the same
  // everywhere.
  auto feed = [&hash](std::uint32_t word) {
    for (int shift = 0; shift < 32; shift += 8) {
      hash ^= (word >> shift) & 0xff;
      hash *= 0x100000001b3ull;
    }
  };
  feed(width);
  feed(height);
  // A negative hot spot wraps to its two's complement bits, so -1 feeds 0xffffffff.
  feed(static_cast<std::uint32_t>(hot_x));
  feed(static_cast<std::uint32_t>(hot_y));
  for (std::uint32_t pixel : argb) feed(pixel);
  return hash;
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += kAlphabet[(group >> 6) & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits and their characters become padding: the single byte 0x4D
    // encodes as TQ==.
    const std::uint32_t group = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += rest == 2 ? kAlphabet[(group >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace zelbra::media
