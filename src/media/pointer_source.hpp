// Where the pointer is and what it looks like. The screen-share video is captured
// without the pointer; the cursor stream sends both to the controller instead.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "media/geometry.hpp"

namespace zelbra::media {

// The pointer image as the system draws it, unscaled.
struct PointerImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The hot spot: the pixel that points, from the image's top left corner.
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
  // width × height pixels, rows top to bottom, each 0xAARRGGBB with premultiplied alpha
  // (X's cursor format; pixman's and cairo's ARGB32).
  std::vector<std::uint32_t> argb;
  // Identifies the image: equal pixels, size and hot spot give equal hashes, so an image
  // shown again after another one has the hash it had before.
  std::uint64_t hash = 0;
};

// Contract: calls block for a round trip to the display server at most, so the cursor
// stream makes them on the blocking pool, one at a time. Neither call fails loudly: a
// pointer or image that cannot be read is simply absent this time.
class PointerSource {
 public:
  virtual ~PointerSource() = default;

  // The pointer's position in pixels of the captured display (the space in which
  // `InputSynthesizer::move_pointer` places it); none when it cannot be read.
  virtual std::optional<PixelPoint> position() = 0;
  // The current image unless its hash equals `known_hash` (so an unchanged image is
  // not copied on every tick); none when unchanged or unreadable.
  virtual std::optional<PointerImage> image(std::optional<std::uint64_t> known_hash) = 0;
};

}  // namespace zelbra::media
