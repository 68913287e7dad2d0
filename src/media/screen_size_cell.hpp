// The size of the shared screen as last known, written by the frame pump and read by
// input injection, the cursor stream and status messages. Both halves travel as one
// 64-bit value, so no reader sees the width of one frame with the height of another.
#pragma once

#include <atomic>
#include <cstdint>

#include "media/geometry.hpp"

namespace zelbra::media {

class ScreenSizeCell {
 public:
  void store(FrameSize size) {
    value_.store((std::uint64_t{size.width} << 32) | size.height, std::memory_order_release);
  }
  FrameSize load() const {
    auto packed = value_.load(std::memory_order_acquire);
    return {static_cast<std::uint32_t>(packed >> 32), static_cast<std::uint32_t>(packed)};
  }

 private:
  std::atomic<std::uint64_t> value_{0};
};

}  // namespace zelbra::media
