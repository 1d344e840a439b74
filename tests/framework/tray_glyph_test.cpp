// The colour of a template tray glyph on an XEmbed tray: the choice between the light and
// the dark grey, the recolouring, and reading the tray's background behind the glyph.
#include "framework/tray_glyph.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using framework::Image;
namespace glyph = framework::tray_glyph;
using glyph::Rgb;

Image filled(uint32_t width, uint32_t height, Rgb colour, uint8_t alpha = 255) {
  Image img;
  img.width = width;
  img.height = height;
  for (uint32_t i = 0; i < width * height; ++i) img.rgba.insert(img.rgba.end(), {colour.r, colour.g, colour.b, alpha});
  return img;
}

// A black ring with soft edges, like the tray glyph: clear outside and inside.
Image ring(uint32_t side) {
  Image img = filled(side, side, Rgb{0, 0, 0}, 0);
  const double c = (side - 1) / 2.0;
  for (uint32_t y = 0; y < side; ++y)
    for (uint32_t x = 0; x < side; ++x) {
      const double d = (x - c) * (x - c) + (y - c) * (y - c);
      const double outer = c * c, inner = (c - 3) * (c - 3);
      img.rgba[(y * side + x) * 4 + 3] = d <= outer && d >= inner ? (d > outer - 2 * c ? 128 : 255) : 0;
    }
  return img;
}

// The glyph drawn over `background` at its place in the sample (centred, then moved by
// dx, dy), as the tray shows it.
Image composed(Rgb background, uint32_t side, const Image& g, Rgb ink, int dx = 0, int dy = 0) {
  Image out = filled(side, side, background);
  const int ox = (int(side) - int(g.width)) / 2 + dx, oy = (int(side) - int(g.height)) / 2 + dy;
  for (uint32_t y = 0; y < g.height; ++y)
    for (uint32_t x = 0; x < g.width; ++x) {
      const int sx = ox + int(x), sy = oy + int(y);
      if (sx < 0 || sy < 0 || sx >= int(side) || sy >= int(side)) continue;
      const uint8_t a = g.rgba[(y * g.width + x) * 4 + 3];
      uint8_t* p = &out.rgba[(size_t(sy) * side + size_t(sx)) * 4];
      const uint8_t inks[3] = {ink.r, ink.g, ink.b};
      for (int k = 0; k < 3; ++k) p[k] = uint8_t((inks[k] * a + p[k] * (255 - a)) / 255);
    }
  return out;
}

TEST(TrayGlyph, TheChosenGreyStandsOutOnEveryBackground) {
  struct Case {
    const char* what;
    Rgb background;
    uint8_t level;
  };
  const Case cases[] = {
      {"a light GTK 2 tray (#DCDAD5)", {0xDC, 0xDA, 0xD5}, glyph::DARK_LEVEL},
      {"white", {0xFF, 0xFF, 0xFF}, glyph::DARK_LEVEL},
      {"mid grey", {0x80, 0x80, 0x80}, glyph::DARK_LEVEL},
      {"a dark panel (#202020)", {0x20, 0x20, 0x20}, glyph::LIGHT_LEVEL},
      {"black", {0, 0, 0}, glyph::LIGHT_LEVEL},
      {"a saturated blue panel", {0x1F, 0x3F, 0xB0}, glyph::LIGHT_LEVEL},
      {"a yellow panel", {0xF0, 0xD0, 0x20}, glyph::DARK_LEVEL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(glyph::level_against(c.background), c.level);
  }
  // Whatever the background, the chosen grey keeps a contrast of at least 3.5 : 1 (the
  // two greys meet at about 3.8 : 1 on a background of luminance 0.2).
  for (int r = 0; r < 256; r += 15)
    for (int g = 0; g < 256; g += 15)
      for (int b = 0; b < 256; b += 15) {
        const Rgb bg{uint8_t(r), uint8_t(g), uint8_t(b)};
        const uint8_t level = glyph::level_against(bg);
        ASSERT_GE(glyph::contrast_ratio(Rgb{level, level, level}, bg), 3.5) << r << "," << g << "," << b;
      }
  EXPECT_NEAR(glyph::contrast_ratio(Rgb{0, 0, 0}, Rgb{255, 255, 255}), 21.0, 1e-9);
  EXPECT_NEAR(glyph::contrast_ratio(Rgb{255, 255, 255}, Rgb{0, 0, 0}), 21.0, 1e-9);
}

TEST(TrayGlyph, RecolourKeepsTheShapeOfATemplateOnly) {
  Image g = ring(12);
  Image light = glyph::recolour(g, true, glyph::LIGHT_LEVEL);
  ASSERT_EQ(light.rgba.size(), g.rgba.size());
  for (size_t i = 0; i < g.rgba.size(); i += 4) {
    EXPECT_EQ(light.rgba[i], glyph::LIGHT_LEVEL);
    EXPECT_EQ(light.rgba[i + 1], glyph::LIGHT_LEVEL);
    EXPECT_EQ(light.rgba[i + 2], glyph::LIGHT_LEVEL);
    EXPECT_EQ(light.rgba[i + 3], g.rgba[i + 3]);
  }
  Image colourful = filled(4, 4, Rgb{10, 200, 30}, 77);
  EXPECT_EQ(glyph::recolour(colourful, false, glyph::DARK_LEVEL), colourful);
}

TEST(TrayGlyph, TheBackgroundIsReadWhereTheGlyphLeavesTheTrayClear) {
  const Rgb tray{0xDC, 0xDA, 0xD5};
  const Image g = ring(20);
  struct Case {
    const char* what;
    uint32_t side;
    Rgb ink;
    int dx, dy;
  };
  // A glyph of the opposite colour covers a good part of the sample: it must not pull
  // the result towards itself, not even when the tray places it a pixel off.
  const Case cases[] = {
      {"centred in a larger cell", 24, {0, 0, 0}, 0, 0},
      {"filling the cell", 20, {0, 0, 0}, 0, 0},
      {"one pixel off", 24, {0, 0, 0}, 1, -1},
      {"a light glyph", 22, {0xF2, 0xF2, 0xF2}, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto bg = glyph::background_behind(composed(tray, c.side, g, c.ink, c.dx, c.dy), g);
    ASSERT_TRUE(bg);
    EXPECT_EQ(*bg, tray);
  }

  // Without a glyph the whole sample counts; nothing to read gives none.
  EXPECT_EQ(glyph::background_behind(filled(3, 3, tray), Image{}), tray);
  EXPECT_FALSE(glyph::background_behind(filled(8, 8, tray), filled(8, 8, Rgb{}, 255)));
  EXPECT_FALSE(glyph::background_behind(Image{}, g));
  Image broken = filled(4, 4, tray);
  broken.rgba.pop_back();
  EXPECT_FALSE(glyph::background_behind(broken, g));
}

}  // namespace
