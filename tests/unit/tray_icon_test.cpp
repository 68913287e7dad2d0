// The drawn tray icon: named pixels of the glyph, its colours per look, and the
// light halo that keeps the idle look visible on dark Linux panels.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "tray/tray_icon.hpp"

namespace zelbra {
namespace {

using tray::Look;
using Pixel = std::array<int, 4>;

// The buffer is row-major with four bytes per pixel, so row 18, column 20 starts at (18 * 36 + 20)
// * 4 = 2672. No bounds are checked here, so a test should know the buffer size before it asks for
// a pixel. The bytes widen to int, so a failed comparison prints numbers.
Pixel at(const std::vector<std::uint8_t>& rgba, int row, int column) {
  const auto p = static_cast<std::size_t>((row * tray::kIconSize + column) * 4);
  return {rgba[p], rgba[p + 1], rgba[p + 2], rgba[p + 3]};
}

constexpr int kPixels = tray::kIconSize * tray::kIconSize;

TEST(TrayIcon, GlyphPixelsFollowTheDrawingRule) {
  const auto rgba = tray::draw_glyph(tray::Rgb{10, 20, 30});
  ASSERT_EQ(rgba.size(), static_cast<std::size_t>(kPixels * 4));
  struct Case {
    std::string what;
    int row, column;
    Pixel pixel;
  };
  const std::vector<Case> cases = {
      {"top centre of the outer ring lies in its gap", 3, 18, {0, 0, 0, 0}},
      {"bottom centre of the outer ring", 33, 18, {10, 20, 30, 255}},
      {"centre dot", 18, 18, {10, 20, 30, 255}},
      {"edge of the centre dot, 6 of 9 samples", 18, 20, {10, 20, 30, 170}},
      {"between dot and inner ring", 18, 23, {0, 0, 0, 0}},
      {"inner ring, right", 18, 27, {10, 20, 30, 255}},
      {"between the rings", 18, 30, {0, 0, 0, 0}},
      {"outer ring, left", 18, 3, {10, 20, 30, 255}},
      {"corner", 0, 0, {0, 0, 0, 0}},
      {"corner", 35, 35, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(at(rgba, c.row, c.column), c.pixel) << c.what << " (" << c.row << ", " << c.column << ")";
  }
}

TEST(TrayIcon, GlyphHasOnlyWholeNinthsOfCoverageAndIsMirrorSymmetric) {
  const auto rgba = tray::draw_glyph(tray::kSharingColour);
  std::set<int> allowed;
  // Integer division truncates, so one covered sample gives 28 (255 / 9 = 28.3), six give 170 and
  // nine give 255. An alpha outside these ten values means a pixel was not averaged over nine
  // samples.
  for (int n = 0; n <= 9; ++n) allowed.insert(n * 255 / 9);
  int covered = 0;
  for (int row = 0; row < tray::kIconSize; ++row) {
    for (int column = 0; column < tray::kIconSize; ++column) {
      const Pixel p = at(rgba, row, column);
      EXPECT_TRUE(allowed.count(p[3])) << row << "," << column << " alpha " << p[3];
      if (p[3] == 0) {
        EXPECT_EQ(p, (Pixel{0, 0, 0, 0})) << "an uncovered pixel stays all zero";
      } else {
        ++covered;
        EXPECT_EQ(p[0], 220);
        EXPECT_EQ(p[1], 38);
        EXPECT_EQ(p[2], 38);
      }
      // Column 0 pairs with column 35, so the mirror axis runs between columns 17 and 18.
      EXPECT_EQ(p, at(rgba, row, tray::kIconSize - 1 - column)) << "left-right mirror at " << row << "," << column;
    }
  }
  // The checks in the loop would also hold for an empty glyph. These bounds require more than 100
  // drawn pixels and fewer than 648, half of the 1296.
  EXPECT_GT(covered, 100);
  EXPECT_LT(covered, kPixels / 2);
}

TEST(TrayIcon, LooksDifferInColourOnly) {
  const auto sharing = tray::icon_for(Look::Sharing);
  const auto templated = tray::icon_for(Look::Idle, tray::Tinting::ByShell);
  EXPECT_EQ(sharing.width, 36);
  EXPECT_EQ(sharing.height, 36);
  EXPECT_EQ(sharing.rgba, tray::draw_glyph(tray::Rgb{220, 38, 38}));
  EXPECT_FALSE(sharing.template_image);
  // The tinting mode must not reach the sharing look: under ByShell it keeps its red pixels and
  // stays a non-template image.
  EXPECT_EQ(tray::icon_for(Look::Sharing, tray::Tinting::ByShell).rgba, sharing.rgba);
  EXPECT_FALSE(tray::icon_for(Look::Sharing, tray::Tinting::ByShell).template_image);

  EXPECT_EQ(templated.rgba, tray::draw_glyph(tray::Rgb{0, 0, 0}));
  EXPECT_TRUE(templated.template_image);
  // Starting at 3 and stepping by 4 visits just the alpha bytes, so both looks must have the same
  // shape. The message prints p / 4, the pixel index.
  for (std::size_t p = 3; p < sharing.rgba.size(); p += 4) ASSERT_EQ(sharing.rgba[p], templated.rgba[p]) << p / 4;

  EXPECT_EQ(tray::look_name(Look::Idle), "idle");
  EXPECT_EQ(tray::look_name(Look::Sharing), "sharing");
}

// The halo is white at 80 % opacity, 204 of 255, scaled by coverage, so six of nine samples give
// 204 * 6 / 9 = 136.
TEST(TrayIcon, UntintedIdleKeepsTheBlackGlyphOverALightHalo) {
  const auto glyph = tray::draw_glyph(tray::kIdleColour);
  const auto idle = tray::icon_for(Look::Idle, tray::Tinting::None);
  EXPECT_FALSE(idle.template_image);
  ASSERT_EQ(idle.rgba.size(), glyph.size());

  EXPECT_EQ(at(idle.rgba, 3, 18), (Pixel{0, 0, 0, 0})) << "the gap stays open";
  EXPECT_EQ(at(idle.rgba, 33, 18), (Pixel{0, 0, 0, 255}));
  EXPECT_EQ(at(idle.rgba, 0, 0), (Pixel{0, 0, 0, 0}));
  // Next to the dot's edge pixel (6 of 9 covered): white at 6/9 of 80 %.
  EXPECT_EQ(at(idle.rgba, 18, 21), (Pixel{255, 255, 255, 136}));

  int halo_only = 0;
  for (int row = 0; row < tray::kIconSize; ++row) {
    for (int column = 0; column < tray::kIconSize; ++column) {
      const Pixel g = at(glyph, row, column);
      const Pixel p = at(idle.rgba, row, column);
      if (g[3] == 255) {
        EXPECT_EQ(p, g) << "fully covered pixels stay black at " << row << "," << column;
      }
      // The halo lies under the glyph, so it can add opacity to a pixel but must not take any
      // away.
      EXPECT_GE(p[3], g[3]) << row << "," << column;
      if (g[3] == 0 && p[3] > 0) {
        ++halo_only;
        EXPECT_EQ(p[0], 255);
        EXPECT_EQ(p[1], 255);
        EXPECT_EQ(p[2], 255);
      }
      // Partly covered pixels blend from the glyph's black towards the halo's white.
      if (g[3] > 0 && g[3] < 255) {
        EXPECT_EQ(p[0], p[1]);
        EXPECT_EQ(p[1], p[2]);
        // Any share of black must pull the colour below pure white; 255 here would mean the halo
        // was painted over the glyph's soft edge.
        EXPECT_LT(p[0], 255);
      }
    }
  }
  // Without this count the test would pass the loop even if no halo were drawn at all.
  EXPECT_GT(halo_only, 100);
}

}  // namespace
}  // namespace zelbra
