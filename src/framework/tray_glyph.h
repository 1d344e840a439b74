// Colouring a template tray glyph for the tray it sits in. A template image keeps only
// its shape (the alpha channel); the tray decides the colour. Trays that recolour
// symbolic icons do that themselves; for the others (XEmbed system trays) the gtk module
// reads the tray's background behind the icon and draws the glyph in whichever of a light
// and a dark grey stands out more against it.
//
// Pure functions: built into the core library (tested there) and into the gtk module.
#pragma once

#include <cstdint>
#include <optional>

#include "framework/ui_backend.h"

namespace framework::tray_glyph {

// The glyph greys: light for dark trays, dark for light ones, and the usual grey of
// symbolic icons for hosts we cannot ask.
inline constexpr uint8_t LIGHT_LEVEL = 0xF2;
inline constexpr uint8_t DARK_LEVEL = 0x20;
inline constexpr uint8_t SYMBOLIC_LEVEL = 0xBE;

struct Rgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;

  bool operator==(const Rgb&) const = default;
};

// The relative luminance of an sRGB colour, 0 (black) to 1 (white).
double relative_luminance(Rgb colour);

// (L1 + 0.05) / (L2 + 0.05) with L1 the lighter of the two: 1 (none) to 21.
double contrast_ratio(Rgb a, Rgb b);

// LIGHT_LEVEL or DARK_LEVEL, whichever contrasts more with the background.
uint8_t level_against(Rgb background);

// A template image drawn in the grey `level`: every pixel takes that colour and keeps its
// own alpha. Other images pass unchanged.
Image recolour(const Image& image, bool is_template, uint8_t level);

// The background behind a glyph shown centred in `sample` (a capture of the screen where
// the icon is): the per-channel median of the sample's pixels that the glyph leaves clear,
// one pixel of margin around the glyph's shape included, so that a glyph placed a pixel
// off does not colour the result. None when no pixel is left to read.
std::optional<Rgb> background_behind(const Image& sample, const Image& glyph);

}  // namespace framework::tray_glyph
