/*
 * Computes the tray image from geometry alone: each pixel's sub-samples are tested against a dot
 * and two rings, and the hit counts become alpha values. One painter writes the plain glyph, the
 * other lays it over a white halo, and the requested look and tinting decide which is used. Both
 * start from the same counts, so the shape is identical in every variant.
 */
#include "tray/tray_icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace zelbra::tray {
namespace {

constexpr int kSub = 3;  // sub-samples per pixel in each direction
// Half of the 36-pixel icon size; the radii below are in pixels from this point.
constexpr double kCentre = 18.0;
constexpr double kDotRadius = 2.7;
constexpr double kInnerRadius = 9.0;
constexpr double kInnerHalfWidth = 0.975;
constexpr double kOuterRadius = 15.0;
// The outer ring spans radii 13.875 to 16.125, which leaves almost two pixels to the icon's edge,
// enough for the one-pixel halo.
constexpr double kOuterHalfWidth = 1.125;
// The outer ring's opening at the top, an open interval of angles in radians.
constexpr double kGapFrom = 1.0524335;
// The two limits are about 60.3° and 119.7°, symmetric about straight up (90°).
constexpr double kGapTo = 2.089159;

constexpr std::uint8_t kHaloOpacity = 204;  // 80 % of 255

bool covered(double x, double y) {
  const double r = std::sqrt(x * x + y * y);
  if (r <= kDotRadius) return true;
  if (std::abs(r - kInnerRadius) <= kInnerHalfWidth) return true;
  if (std::abs(r - kOuterRadius) <= kOuterHalfWidth) {
    // Rows grow downwards, so y is negated to make up a positive angle. A point at x = 0, y = -15
    // gives π/2, about 1.571, which lies in the gap and is not covered.
    double theta = std::atan2(-y, x);
    if (theta < 0) theta += 2 * std::numbers::pi;
    return !(theta > kGapFrom && theta < kGapTo);
  }
  return false;
}

// Covered sub-samples (0–9) of every pixel, row by row.
std::array<int, kIconSize * kIconSize> coverage() {
  std::array<int, kIconSize * kIconSize> counts{};
  for (int i = 0; i < kIconSize; ++i) {
    for (int j = 0; j < kIconSize; ++j) {
      int n = 0;
      for (int ki = 0; ki < kSub; ++ki) {
        for (int kj = 0; kj < kSub; ++kj) {
          // Samples sit at 1/6, 3/6 and 5/6 of the pixel, so row 0 is tested at y = -17.83, -17.5
          // and -17.17.
          const double y = i + (ki + 0.5) / kSub - kCentre;
          const double x = j + (kj + 0.5) / kSub - kCentre;
          if (covered(x, y)) ++n;
        }
      }
      counts[static_cast<std::size_t>(i * kIconSize + j)] = n;
    }
  }
  return counts;
}

// Integer arithmetic, so 3/9 gives 85 rather than a float's 84.999….
std::uint8_t alpha_of(int count) { return static_cast<std::uint8_t>(std::clamp(count * 255 / 9, 0, 255)); }

std::vector<std::uint8_t> paint(const std::array<int, kIconSize * kIconSize>& counts, Rgb colour) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kIconSize * kIconSize * 4), 0);
  for (std::size_t p = 0; p < counts.size(); ++p) {
    if (counts[p] == 0) continue;
    rgba[p * 4 + 0] = colour.r;
    rgba[p * 4 + 1] = colour.g;
    rgba[p * 4 + 2] = colour.b;
    rgba[p * 4 + 3] = alpha_of(counts[p]);
  }
  return rgba;
}

// The glyph composited over a white halo: the halo's alpha at a pixel is the
// largest coverage among the pixel and its eight neighbours, scaled to kHaloOpacity.
std::vector<std::uint8_t> paint_with_halo(const std::array<int, kIconSize * kIconSize>& counts, Rgb colour) {
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kIconSize * kIconSize * 4), 0);
  for (int i = 0; i < kIconSize; ++i) {
    for (int j = 0; j < kIconSize; ++j) {
      int near = 0;
      for (int di = -1; di <= 1; ++di) {
        for (int dj = -1; dj <= 1; ++dj) {
          const int ni = i + di;
          const int nj = j + dj;
          // Neighbours beyond the border are skipped; without this, column -1 would read the end
          // of the previous row.
          if (ni < 0 || nj < 0 || ni >= kIconSize || nj >= kIconSize) continue;
          near = std::max(near, counts[static_cast<std::size_t>(ni * kIconSize + nj)]);
        }
      }
      if (near == 0) continue;
      const auto p = static_cast<std::size_t>(i * kIconSize + j);
      const double glyph = alpha_of(counts[p]) / 255.0;
      // The product is divided by 9 in integers first: near = 9 gives 204 / 255 = 0.8, near = 1
      // gives 22 / 255. As near is at least 1 here, alpha below is never zero and can be a
      // divisor.
      const double halo = near * kHaloOpacity / 9 / 255.0;
      const double alpha = glyph + halo * (1 - glyph);  // "over" operator
      const auto mix = [&](std::uint8_t c) {
        // Dividing by alpha turns the blend back into straight colour. For black with 3 samples
        // covered beside a full pixel, glyph is 1/3, halo 0.8 and alpha 0.867, giving grey 157 at
        // alpha 221.
        return static_cast<std::uint8_t>(std::lround((c * glyph + 255 * halo * (1 - glyph)) / alpha));
      };
      rgba[p * 4 + 0] = mix(colour.r);
      rgba[p * 4 + 1] = mix(colour.g);
      rgba[p * 4 + 2] = mix(colour.b);
      rgba[p * 4 + 3] = static_cast<std::uint8_t>(std::clamp<long>(std::lround(alpha * 255), 0, 255));
    }
  }
  return rgba;
}

}  // namespace

std::string_view look_name(Look look) { return look == Look::Sharing ? "sharing" : "idle"; }

std::vector<std::uint8_t> draw_glyph(Rgb colour) { return paint(coverage(), colour); }

IconImage icon_for(Look look, Tinting tinting) {
  IconImage image;
  if (look == Look::Sharing) {
    image.rgba = draw_glyph(kSharingColour);
  } else if (tinting == Tinting::ByShell) {
    image.rgba = draw_glyph(kIdleColour);
    image.template_image = true;
  } else {
    image.rgba = paint_with_halo(coverage(), kIdleColour);
  }
  return image;
}

}  // namespace zelbra::tray
