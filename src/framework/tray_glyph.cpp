#include "framework/tray_glyph.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace framework::tray_glyph {

namespace {

double linear(uint8_t channel) {
  double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

bool well_formed(const Image& image) {
  return image.width > 0 && image.height > 0 && image.rgba.size() == size_t(image.width) * image.height * 4;
}

uint8_t median(std::vector<uint8_t>& values) {
  auto mid = values.begin() + std::ptrdiff_t(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

}  // namespace

double relative_luminance(Rgb colour) {
  return 0.2126 * linear(colour.r) + 0.7152 * linear(colour.g) + 0.0722 * linear(colour.b);
}

double contrast_ratio(Rgb a, Rgb b) {
  double la = relative_luminance(a);
  double lb = relative_luminance(b);
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

uint8_t level_against(Rgb background) {
  const Rgb light{LIGHT_LEVEL, LIGHT_LEVEL, LIGHT_LEVEL};
  const Rgb dark{DARK_LEVEL, DARK_LEVEL, DARK_LEVEL};
  return contrast_ratio(light, background) >= contrast_ratio(dark, background) ? LIGHT_LEVEL : DARK_LEVEL;
}

Image recolour(const Image& image, bool is_template, uint8_t level) {
  if (!is_template) return image;
  Image out = image;
  for (size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    out.rgba[i] = level;
    out.rgba[i + 1] = level;
    out.rgba[i + 2] = level;
  }
  return out;
}

std::optional<Rgb> background_behind(const Image& sample, const Image& glyph) {
  if (!well_formed(sample)) return std::nullopt;
  const bool has_glyph = well_formed(glyph);
  // Where the glyph's top left corner falls in the sample (it may stick out).
  const long ox = has_glyph ? (long(sample.width) - long(glyph.width)) / 2 : 0;
  const long oy = has_glyph ? (long(sample.height) - long(glyph.height)) / 2 : 0;
  auto covered = [&](long x, long y) {
    if (!has_glyph) return false;
    for (long dy = -1; dy <= 1; ++dy) {
      for (long dx = -1; dx <= 1; ++dx) {
        long gx = x - ox + dx;
        long gy = y - oy + dy;
        if (gx < 0 || gy < 0 || gx >= long(glyph.width) || gy >= long(glyph.height)) continue;
        if (glyph.rgba[(size_t(gy) * glyph.width + size_t(gx)) * 4 + 3] != 0) return true;
      }
    }
    return false;
  };
  std::array<std::vector<uint8_t>, 3> channels;
  for (long y = 0; y < long(sample.height); ++y) {
    for (long x = 0; x < long(sample.width); ++x) {
      if (covered(x, y)) continue;
      const size_t i = (size_t(y) * sample.width + size_t(x)) * 4;
      for (size_t c = 0; c < 3; ++c) channels[c].push_back(sample.rgba[i + c]);
    }
  }
  if (channels[0].empty()) return std::nullopt;
  return Rgb{median(channels[0]), median(channels[1]), median(channels[2])};
}

}  // namespace framework::tray_glyph
