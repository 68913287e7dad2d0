// The tray icon is drawn by the application, not loaded from a file: a centre dot,
// an inner ring and an outer ring open at the top, 36 × 36 RGBA. Its colour tells
// whether the screen is being shared.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace zelbra::tray {

inline constexpr int kIconSize = 36;

struct Rgb {
  std::uint8_t r;
  std::uint8_t g;
  std::uint8_t b;
};

inline constexpr Rgb kIdleColour{0, 0, 0};
inline constexpr Rgb kSharingColour{220, 38, 38};

enum class Look { Idle, Sharing };

// "idle" or "sharing"; used in file names and log fields.
std::string_view look_name(Look look);

// Straight (not premultiplied) RGBA, row by row from the top, 4 bytes per pixel.
struct IconImage {
  int width = kIconSize;
  int height = kIconSize;
  std::vector<std::uint8_t> rgba;
  // A monochrome icon the shell may tint to suit its bar (macOS menu bar). Linux
  // panels draw icons as they are.
  bool template_image = false;
};

// The glyph in one colour. Each pixel is sampled 3 × 3; a pixel with any coverage
// gets the colour and alpha = covered samples × 255 / 9 (fraction dropped); the rest
// stays all zero.
std::vector<std::uint8_t> draw_glyph(Rgb colour);

// Whether the shell tints the icon itself (macOS template images) or shows the
// pixels as they are (Linux panels: AppIndicator, GtkStatusIcon).
enum class Tinting { ByShell, None };

// The icon of a look.
// - Sharing: the red glyph, never tinted.
// - Idle, tinted by the shell: the black glyph marked as a template.
// - Idle, untinted: the black glyph over a light halo. A black glyph alone vanishes
//   on the dark panels many Linux desktops use and there is no system tinting to
//   save it; the halo (white, a one-pixel dilation of the glyph at 80 % opacity)
//   keeps it readable on dark panels while the glyph itself, and every pixel the
//   glyph covers fully, stays exactly as drawn, so it still reads as black on light
//   panels.
IconImage icon_for(Look look, Tinting tinting = Tinting::None);

}  // namespace zelbra::tray
