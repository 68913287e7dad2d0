// The pointer image as the controller draws it: at most 128 × 128 (shrunk with
// Lanczos-3, never enlarged), straight-alpha RGBA in a PNG file, hot spot scaled along.
#pragma once

#include <cstdint>
#include <optional>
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

// RFC 4648 base64, standard alphabet, padded.
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

}  // namespace zelbra::media
