// The default window icon: a white "K" on a teal rounded square, drawn with 4 x 4
// supersampling so the edges are smooth.
#include <algorithm>
#include <cmath>

#include "manifest/manifest.h"

namespace manifest {

namespace {

constexpr uint32_t kSize = 32;

struct Point {
  double x, y;
};

// Projects p onto the line through a and b. Clamping t to 0..1 makes a point beyond an end measure
// to that end, which rounds the stroke ends. a and b must differ, or the division is 0/0.
double distance_to_segment(Point p, Point a, Point b) {
  double dx = b.x - a.x, dy = b.y - a.y;
  double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
  t = std::clamp(t, 0.0, 1.0);
  double ex = p.x - (a.x + t * dx), ey = p.y - (a.y + t * dy);
  return std::sqrt(ex * ex + ey * ey);
}

bool inside_rounded_square(Point p) {
  constexpr double lo = 1.0, hi = 31.0, r = 7.0;
  if (p.x < lo || p.x > hi || p.y < lo || p.y > hi) return false;
  // The nearest point of the inner square 8..24. For (1.5, 1.5) that is (8, 8), and 42.25 + 42.25
  // exceeds 49, so the corner is cut; (1.5, 16) gives 42.25 and is inside.
  double cx = std::clamp(p.x, lo + r, hi - r);
  double cy = std::clamp(p.y, lo + r, hi - r);
  return (p.x - cx) * (p.x - cx) + (p.y - cy) * (p.y - cy) <= r * r;
}

bool inside_glyph(Point p) {
  constexpr double half_width = 1.8;
  return distance_to_segment(p, {11.0, 8.0}, {11.0, 24.0}) <= half_width ||
         distance_to_segment(p, {12.0, 16.5}, {21.5, 8.0}) <= half_width ||
         distance_to_segment(p, {14.5, 14.5}, {22.0, 24.0}) <= half_width;
}

}  // namespace

Icon default_window_icon() {
  constexpr uint8_t bg[3] = {0x12, 0x8C, 0x86};
  Icon icon;
  icon.width = kSize;
  icon.height = kSize;
  icon.rgba.resize(kSize * kSize * 4);
  for (uint32_t y = 0; y < kSize; ++y) {
    for (uint32_t x = 0; x < kSize; ++x) {
      int shape = 0, glyph = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          // Samples sit at offsets 0.125, 0.375, 0.625 and 0.875 in each direction.
          Point p{x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0};
          if (!inside_rounded_square(p)) continue;
          ++shape;
          if (inside_glyph(p)) ++glyph;
        }
      }
      uint8_t* px = &icon.rgba[(y * kSize + x) * 4];
      // With 16 covered samples, 4 of them in the glyph, red is (18 * 12 + 255 * 4) / 16 = 77.
      for (int c = 0; c < 3; ++c) {
        // Blend white over the background by the glyph's share of the covered samples.
        int v = shape ? (bg[c] * (shape - glyph) + 255 * glyph) / shape : 0;
        px[c] = static_cast<uint8_t>(v);
      }
      // Coverage goes into alpha alone and the colour is not premultiplied: 8 of 16 samples give
      // 127.
      px[3] = static_cast<uint8_t>(shape * 255 / 16);
    }
  }
  return icon;
}

}  // namespace manifest
