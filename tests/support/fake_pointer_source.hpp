// A pointer held in memory. Tests place it and change its image as the system would;
// the read counters show how often the stream looked.
#pragma once

#include <mutex>
#include <optional>

#include "media/pointer_source.hpp"

namespace zelbra::testing {

class FakePointerSource final : public media::PointerSource {
 public:
  std::optional<media::PixelPoint> position() override {
    std::lock_guard lock(mutex_);
    ++position_reads_;
    return position_;
  }
  std::optional<media::PointerImage> image(std::optional<std::uint64_t> known_hash) override {
    std::lock_guard lock(mutex_);
    ++image_reads_;
    if (!image_ || image_->hash == known_hash) return std::nullopt;
    return image_;
  }

  void place(std::optional<media::PixelPoint> point) {
    std::lock_guard lock(mutex_);
    position_ = point;
  }
  void show(std::optional<media::PointerImage> image) {
    std::lock_guard lock(mutex_);
    image_ = std::move(image);
  }
  int position_reads() {
    std::lock_guard lock(mutex_);
    return position_reads_;
  }
  int image_reads() {
    std::lock_guard lock(mutex_);
    return image_reads_;
  }

 private:
  std::mutex mutex_;
  std::optional<media::PixelPoint> position_;
  std::optional<media::PointerImage> image_;
  int position_reads_ = 0;
  int image_reads_ = 0;
};

}  // namespace zelbra::testing
