// Renders a themed icon the way a panel shows a symbolic icon (GTK's symbolic loader, which
// paints every shape in the panel's foreground colour) and checks that it reads there:
//
//   symbolic_icon_check NAME THEME_DIR
//
// THEME_DIR is searched before the system's icon directories. The icon is rendered at 16
// and 24 px, in a light foreground on a dark panel and in a dark one on a light panel,
// and laid over the panel's background. On each rendering, with the icon's centre and
// size as the frame (a ring around a letter):
//
// - inside the ring, the panel shows through: the most common colour there is the
//   panel's own (a filled disc fails here);
// - the letter covers a glyph's share of the inside (10 to 50 % of its area, counted by
//   opacity: a disc covers all of it, a ring alone none), and its core (the stronger half
//   of the pixels that differ from the inside's colour) contrasts with the inside by at
//   least 4.5:1 (relative luminance, as for text);
// - the ring is there, and the whole icon covers at most half of its square.
//
// Prints one line of figures per rendering. Exits 0 when every rendering passes, 1 when
// one fails (the reasons after "FAIL:"), 2 when the icon cannot be found or rendered.
// Needs no display.
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Rgb {
  double r, g, b;  // 0..255
};

struct Panel {
  const char* name;
  const char* foreground;
  Rgb background;
};

// GTK's own light and dark looks: the foreground a theme hands to symbolic icons, and
// the background of a panel in that look.
constexpr std::array<Panel, 2> PANELS = {{
    {"dark panel", "#eeeeec", {0x35, 0x35, 0x35}},
    {"light panel", "#2e3436", {0xf6, 0xf5, 0xf4}},
}};
constexpr std::array<int, 2> SIZES = {16, 24};

// Geometry as fractions of the icon's size: the inside of the ring, and a band that the
// ring covers.
constexpr double INSIDE_RADIUS = 5.5 / 16;
constexpr double RING_FROM = 6.6 / 16;
constexpr double RING_TO = 7.4 / 16;

constexpr double MIN_LETTER_CONTRAST = 4.5;
constexpr double MAX_INSIDE_TO_PANEL = 1.1;
constexpr double MIN_INSIDE_COVER = 0.10;
constexpr double MAX_INSIDE_COVER = 0.50;
constexpr double MIN_RING_COVER = 0.6;
constexpr double MAX_COVER = 0.5;
// A pixel that contrasts with the inside's colour by this much belongs to the letter.
constexpr double LETTER_PIXEL = 1.25;

double linear(double c) {
  c /= 255;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const Rgb& c) { return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b); }

double contrast(const Rgb& a, const Rgb& b) {
  double la = luminance(a), lb = luminance(b);
  if (la < lb) std::swap(la, lb);
  return (la + 0.05) / (lb + 0.05);
}

struct Figures {
  double letter_contrast = 1;  // the letter's core against the inside
  double inside_to_panel = 1;  // the inside's colour against the panel's background
  double inside_cover = 0;     // mean opacity of the inside
  double ring_cover = 0;       // mean opacity of the ring's band
  double cover = 0;            // mean opacity of the whole square
};

Figures measure(GdkPixbuf* pixbuf, const Rgb& panel) {
  const int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool has_alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
  const double size = std::min(w, h), cx = w / 2.0, cy = h / 2.0;

  Figures f;
  std::vector<Rgb> inside;
  double inside_alpha = 0, ring_alpha = 0, all_alpha = 0;
  int ring_n = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const guchar* p = data + y * stride + x * channels;
      const double a = has_alpha ? p[3] / 255.0 : 1.0;
      const Rgb seen{a * p[0] + (1 - a) * panel.r, a * p[1] + (1 - a) * panel.g, a * p[2] + (1 - a) * panel.b};
      all_alpha += a;
      const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy) / size;
      if (d <= INSIDE_RADIUS) {
        inside.push_back(seen);
        inside_alpha += a;
      }
      if (d >= RING_FROM && d <= RING_TO) {
        ring_alpha += a;
        ++ring_n;
      }
    }
  }
  f.cover = all_alpha / (w * h);
  f.ring_cover = ring_n ? ring_alpha / ring_n : 0;
  if (inside.empty()) return f;
  f.inside_cover = inside_alpha / inside.size();

  // The inside's colour: the most common one (to 3 bits a channel), averaged.
  std::map<int, std::pair<int, Rgb>> buckets;
  for (const Rgb& c : inside) {
    auto& [n, sum] = buckets[(int(c.r) >> 5) << 6 | (int(c.g) >> 5) << 3 | (int(c.b) >> 5)];
    ++n;
    sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
  }
  const auto& [n, sum] = std::max_element(buckets.begin(), buckets.end(), [](const auto& a, const auto& b) {
                           return a.second.first < b.second.first;
                         })->second;
  const Rgb ground{sum.r / n, sum.g / n, sum.b / n};
  f.inside_to_panel = contrast(ground, panel);

  std::vector<std::pair<double, Rgb>> letter;
  for (const Rgb& c : inside) {
    const double k = contrast(c, ground);
    if (k >= LETTER_PIXEL) letter.emplace_back(k, c);
  }
  if (letter.empty()) return f;
  std::sort(letter.begin(), letter.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  const size_t core = (letter.size() + 1) / 2;
  Rgb mean{0, 0, 0};
  for (size_t i = 0; i < core; ++i) mean = {mean.r + letter[i].second.r, mean.g + letter[i].second.g, mean.b + letter[i].second.b};
  f.letter_contrast = contrast({mean.r / core, mean.g / core, mean.b / core}, ground);
  return f;
}

std::vector<std::string> faults(const Figures& f) {
  std::vector<std::string> out;
  char line[160];
  if (f.inside_to_panel > MAX_INSIDE_TO_PANEL) {
    std::snprintf(line, sizeof line, "the ring's inside is not the panel's background (%.2f:1 against it)",
                  f.inside_to_panel);
    out.emplace_back(line);
  }
  if (f.inside_cover < MIN_INSIDE_COVER || f.inside_cover > MAX_INSIDE_COVER) {
    std::snprintf(line, sizeof line, "the ring's inside is %.0f%% covered, not %.0f-%.0f%% as by a letter",
                  100 * f.inside_cover, 100 * MIN_INSIDE_COVER, 100 * MAX_INSIDE_COVER);
    out.emplace_back(line);
  }
  if (f.letter_contrast < MIN_LETTER_CONTRAST) {
    std::snprintf(line, sizeof line, "the letter's contrast against the ring's inside is %.1f:1, below %.1f:1",
                  f.letter_contrast, MIN_LETTER_CONTRAST);
    out.emplace_back(line);
  }
  if (f.ring_cover < MIN_RING_COVER) {
    std::snprintf(line, sizeof line, "no ring (its band is %.0f%% covered)", 100 * f.ring_cover);
    out.emplace_back(line);
  }
  if (f.cover > MAX_COVER) {
    std::snprintf(line, sizeof line, "the icon covers %.0f%% of its square, more than %.0f%%", 100 * f.cover,
                  100 * MAX_COVER);
    out.emplace_back(line);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: symbolic_icon_check NAME THEME_DIR\n");
    return 2;
  }
  GtkIconTheme* theme = gtk_icon_theme_new();
  gtk_icon_theme_prepend_search_path(theme, argv[2]);
  bool ok = true;
  for (int size : SIZES) {
    GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, argv[1], size, GTK_ICON_LOOKUP_FORCE_SIZE);
    if (!info) {
      std::fprintf(stderr, "no icon named %s in %s\n", argv[1], argv[2]);
      return 2;
    }
    for (const Panel& panel : PANELS) {
      GdkRGBA fg;
      gdk_rgba_parse(&fg, panel.foreground);
      GError* error = nullptr;
      GdkPixbuf* pixbuf = gtk_icon_info_load_symbolic(info, &fg, nullptr, nullptr, nullptr, nullptr, &error);
      if (!pixbuf) {
        std::fprintf(stderr, "cannot render %s: %s\n", gtk_icon_info_get_filename(info),
                     error ? error->message : "unknown error");
        return 2;
      }
      const Figures f = measure(pixbuf, panel.background);
      std::printf("%s, %d px (%dx%d): letter %.1f:1 against the inside, inside %.2f:1 against the panel, "
                  "inside %.0f%% covered, ring band %.0f%%, icon %.0f%% of its square\n",
                  panel.name, size, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf), f.letter_contrast,
                  f.inside_to_panel, 100 * f.inside_cover, 100 * f.ring_cover, 100 * f.cover);
      for (const std::string& fault : faults(f)) {
        std::printf("FAIL: %s, %d px: %s\n", panel.name, size, fault.c_str());
        ok = false;
      }
      g_object_unref(pixbuf);
    }
    g_object_unref(info);
  }
  g_object_unref(theme);
  return ok ? 0 : 1;
}
