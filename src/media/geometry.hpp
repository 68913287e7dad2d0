// Sizes and points shared by the media interfaces, in pixels of the captured display.
#pragma once

#include <cstdint>

namespace zelbra::media {

struct FrameSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const FrameSize&, const FrameSize&) = default;
};

// Signed: a pointer can sit left of or above the captured display on a multi-monitor desk.
struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};

}  // namespace zelbra::media
