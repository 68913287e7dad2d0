// The pointer image as the controller draws it: at most 128 × 128 (shrunk with
// Lanczos-3, never enlarged), straight-alpha RGBA in a PNG file, hot spot scaled along.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/pointer_source.hpp"

namespace zelbra::media {

struct PointerShape {
  std::vector<std::uint8_t> png;
  float hot_x = 0, hot_y = 0;
  std::uint32_t width = 0, height = 0;
};

// None for an empty image or one that cannot be encoded.
std::optional<PointerShape> render_pointer_shape(const PointerImage& image);

// The hash a pointer source gives an image: FNV-1a (64 bits) over the size, the hot
// spot and the pixels, so an image shown again after another one hashes as before.
std::uint64_t pointer_image_hash(std::uint32_t width, std::uint32_t height, std::int32_t hot_x, std::int32_t hot_y,
                                 std::span<const std::uint32_t> argb);

// RFC 4648 base64, standard alphabet, padded.
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

}  // namespace zelbra::media
