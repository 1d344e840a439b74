#include "framework/gtk/tray_icon.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <utility>

#include "framework/gtk/module_log.h"
#include "framework/gtk/x11.h"
#include "framework/tray_glyph.h"

// GtkStatusIcon is deprecated in GTK 3, and it is still the one way to an XEmbed tray.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

namespace korvane_gtk {

namespace {

using framework::Image;
namespace glyph = framework::tray_glyph;
using logging::Level;

constexpr const char* XEMBED_KEY = "korvane-xembed-icon";
// The icon's side until the tray gives one.
constexpr int DEFAULT_SIZE = 22;
// After a redraw of the icon, the tray gets this long to paint around it before the
// background behind it is read.
constexpr guint SAMPLE_DELAY_MS = 100;

// A copy of the image as a pixbuf (the caller owns it).
GdkPixbuf* to_pixbuf(const Image& image) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height));
  if (!pixbuf) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (uint32_t y = 0; y < image.height; ++y)
    std::copy_n(image.rgba.data() + size_t(y) * image.width * 4, size_t(image.width) * 4, pixels + size_t(y) * stride);
  return pixbuf;
}

// Any 8-bit RGB pixbuf as RGBA pixels (opaque when it has no alpha).
Image from_pixbuf(GdkPixbuf* pixbuf) {
  Image image;
  if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) return image;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  if (channels != 3 && channels != 4) return image;
  image.width = uint32_t(gdk_pixbuf_get_width(pixbuf));
  image.height = uint32_t(gdk_pixbuf_get_height(pixbuf));
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.reserve(size_t(image.width) * image.height * 4);
  for (uint32_t y = 0; y < image.height; ++y) {
    const guchar* row = pixels + size_t(y) * stride;
    for (uint32_t x = 0; x < image.width; ++x) {
      const guchar* p = row + size_t(x) * channels;
      image.rgba.insert(image.rgba.end(), {p[0], p[1], p[2], channels == 4 ? p[3] : guchar(255)});
    }
  }
  return image;
}

std::string hex(glyph::Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

// The XEmbed status icon that AppIndicator falls back to while no StatusNotifier host is
// there. Main thread only.
class XembedIcon {
 public:
  XembedIcon(AppIndicator* indicator, TrayIconSpec spec) : indicator_(indicator), spec_(std::move(spec)) {}
  XembedIcon(const XembedIcon&) = delete;
  XembedIcon& operator=(const XembedIcon&) = delete;
  // The indicator, and with it this object, lives for the rest of the process; should it
  // go, the status icon it holds must not call back into us.
  ~XembedIcon() {
    if (sample_source_) g_source_remove(sample_source_);
    forget_widget();
    if (icon_) g_signal_handlers_disconnect_by_data(icon_, this);
  }

  // A status icon for AppIndicator, which keeps the reference and hands it back to `drop`.
  // AppIndicator asks again only after handing the last one back; should it not, it gets
  // the same icon with a reference of its own.
  GtkStatusIcon* make() {
    if (icon_) return GTK_STATUS_ICON(g_object_ref(icon_));
    icon_ = gtk_status_icon_new();
    gtk_status_icon_set_name(icon_, spec_.id.c_str());
    gtk_status_icon_set_title(icon_, spec_.title.c_str());
    gtk_status_icon_set_tooltip_text(icon_, spec_.tooltip.c_str());
    show_glyph();
    g_signal_connect(icon_, "size-changed", G_CALLBACK(on_size_changed), this);
    g_signal_connect(icon_, "notify::embedded", G_CALLBACK(on_embedded), this);
    g_signal_connect(icon_, "activate", G_CALLBACK(on_activate), this);
    g_signal_connect(icon_, "popup-menu", G_CALLBACK(on_popup_menu), this);
    gtk_status_icon_set_visible(icon_, TRUE);
    return icon_;
  }

  void drop(GtkStatusIcon* icon) {
    if (!icon) return;
    if (icon == icon_) {
      if (sample_source_) g_source_remove(sample_source_);
      sample_source_ = 0;
      forget_widget();
      icon_ = nullptr;
      last_report_.clear();
    }
    g_signal_handlers_disconnect_by_data(icon, this);
    gtk_status_icon_set_visible(icon, FALSE);
    g_object_unref(icon);
  }

 private:
  // The glyph at the tray's size in the chosen grey.
  void show_glyph() {
    GdkPixbuf* base = to_pixbuf(glyph::recolour(spec_.image, spec_.is_template, level_));
    if (!base) return;
    // Fitted into a square of the tray's size, keeping the aspect.
    const int w = int(spec_.image.width), h = int(spec_.image.height);
    const int fit_w = w >= h ? size_ : std::max(1, size_ * w / h);
    const int fit_h = h >= w ? size_ : std::max(1, size_ * h / w);
    GdkPixbuf* scaled = fit_w == w && fit_h == h ? GDK_PIXBUF(g_object_ref(base))
                                                 : gdk_pixbuf_scale_simple(base, fit_w, fit_h, GDK_INTERP_HYPER);
    g_object_unref(base);
    if (!scaled) return;
    shown_ = from_pixbuf(scaled);
    gtk_status_icon_set_from_pixbuf(icon_, scaled);
    g_object_unref(scaled);
  }

  static gboolean on_size_changed(GtkStatusIcon*, gint size, gpointer data) {
    auto* self = static_cast<XembedIcon*>(data);
    if (size > 0 && size != self->size_) {
      self->size_ = size;
      self->show_glyph();
    }
    return TRUE;  // drawn at this size already
  }

  static void on_embedded(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<XembedIcon*>(data);
    if (gtk_status_icon_is_embedded(self->icon_)) {
      log_at(Level::Info, "Tray icon docked in an XEmbed system tray");
      self->watch_widget();
      self->schedule_sample();
    } else {
      log_at(Level::Info, "Tray icon left the XEmbed system tray; it docks again when a tray appears");
      self->last_report_.clear();
    }
  }

  static void on_activate(GtkStatusIcon*, gpointer data) { static_cast<XembedIcon*>(data)->popup_menu(); }
  static void on_popup_menu(GtkStatusIcon*, guint, guint, gpointer data) {
    static_cast<XembedIcon*>(data)->popup_menu();
  }

  void popup_menu() {
    GtkMenu* menu = app_indicator_get_menu(indicator_);
    if (!menu) return;
    GdkEvent* event = gtk_get_current_event();
    gtk_menu_popup_at_pointer(menu, event);
    if (event) gdk_event_free(event);
    log_at(Level::Debug, "Tray menu opened from the XEmbed tray icon");
  }

  // Each redraw of the icon (a new tray, a new size, a repaint of the tray) leads to a
  // new look at the background.
  void watch_widget() {
    GtkWidget* widget = x11::status_icon_widget(icon_);
    if (!widget || widget == widget_) return;
    forget_widget();
    widget_ = widget;
    g_object_add_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
    draw_handler_ = g_signal_connect_after(widget_, "draw", G_CALLBACK(on_draw), this);
  }

  void forget_widget() {
    if (!widget_) return;
    g_signal_handler_disconnect(widget_, draw_handler_);
    g_object_remove_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
    widget_ = nullptr;
    draw_handler_ = 0;
  }

  static gboolean on_draw(GtkWidget*, cairo_t*, gpointer data) {
    static_cast<XembedIcon*>(data)->schedule_sample();
    return FALSE;
  }

  void schedule_sample() {
    if (sample_source_ || !spec_.is_template) return;
    sample_source_ = g_timeout_add(SAMPLE_DELAY_MS, on_sample, this);
  }

  static gboolean on_sample(gpointer data) {
    auto* self = static_cast<XembedIcon*>(data);
    self->sample_source_ = 0;
    self->sample();
    return G_SOURCE_REMOVE;
  }

  // Reads the screen where the icon is and picks the grey that stands out against what
  // the tray shows around the glyph.
  void sample() {
    if (!icon_ || !gtk_status_icon_is_embedded(icon_)) return;
    GdkRectangle area{};
    if (!gtk_status_icon_get_geometry(icon_, nullptr, &area, nullptr) || area.width < 2 || area.height < 2) return;
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), area.x, area.y, area.width, area.height);
    if (!shot) return;
    Image screen = from_pixbuf(shot);
    g_object_unref(shot);
    auto background = glyph::background_behind(screen, shown_);
    if (!background) return;
    const uint8_t level = glyph::level_against(*background);
    std::string report = fmt::format("XEmbed tray icon at {},{} {}x{}: background {}, glyph {}", area.x, area.y,
                                     area.width, area.height, hex(*background), hex(glyph::Rgb{level, level, level}));
    if (report != last_report_) {
      log_at(Level::Debug, "{}", report);
      last_report_ = std::move(report);
    }
    if (level != level_) {
      level_ = level;
      show_glyph();
    }
  }

  AppIndicator* indicator_;
  TrayIconSpec spec_;
  GtkStatusIcon* icon_ = nullptr;
  int size_ = DEFAULT_SIZE;
  uint8_t level_ = glyph::LIGHT_LEVEL;
  Image shown_;                 // the glyph as last set, at its shown size
  GtkWidget* widget_ = nullptr;  // the plug in the tray (weak)
  gulong draw_handler_ = 0;
  guint sample_source_ = 0;
  std::string last_report_;
};

void delete_xembed(gpointer data) { delete static_cast<XembedIcon*>(data); }

XembedIcon* xembed_of(AppIndicator* indicator) {
  return static_cast<XembedIcon*>(g_object_get_data(G_OBJECT(indicator), XEMBED_KEY));
}

void on_connection_changed(AppIndicator*, gboolean connected, gpointer) {
  if (connected) log_at(Level::Info, "Tray icon registered with the StatusNotifier host");
  else log_at(Level::Info, "No StatusNotifier host for the tray icon; it shows in an XEmbed system tray when there is one");
}

// --- the AppIndicator subclass -------------------------------------------------------------

struct KorvaneIndicator {
  AppIndicator parent;
};
struct KorvaneIndicatorClass {
  AppIndicatorClass parent_class;
};

G_DEFINE_TYPE(KorvaneIndicator, korvane_indicator, APP_INDICATOR_TYPE)

GtkStatusIcon* indicator_fallback(AppIndicator* indicator) {
  XembedIcon* xembed = xembed_of(indicator);
  return xembed ? xembed->make() : nullptr;
}

void indicator_unfallback(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (XembedIcon* xembed = xembed_of(indicator)) xembed->drop(icon);
  else if (icon) g_object_unref(icon);
}

void korvane_indicator_class_init(KorvaneIndicatorClass* klass) {
  AppIndicatorClass* indicator_class = APP_INDICATOR_CLASS(klass);
  indicator_class->fallback = indicator_fallback;
  indicator_class->unfallback = indicator_unfallback;
}

void korvane_indicator_init(KorvaneIndicator*) {}

}  // namespace

util::Result<AppIndicator*> create_indicator(TrayIconSpec spec) {
  // The fallback runs from the main loop, never inside the construction, so the XEmbed
  // icon is attached in time.
  gpointer object = g_object_new(korvane_indicator_get_type(), "id", spec.id.c_str(), "category", "ApplicationStatus",
                                 "icon-name", spec.icon_name.c_str(), "icon-theme-path",
                                 spec.icon_theme_path.c_str(), nullptr);
  if (!object) return util::fail("cannot create the AppIndicator");
  AppIndicator* indicator = APP_INDICATOR(object);
  const std::string icon_name = spec.icon_name, tooltip = spec.tooltip, title = spec.title;
  g_object_set_data_full(G_OBJECT(indicator), XEMBED_KEY, new XembedIcon(indicator, std::move(spec)), delete_xembed);
  g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection_changed), nullptr);
  app_indicator_set_icon_full(indicator, icon_name.c_str(), tooltip.c_str());
  app_indicator_set_title(indicator, title.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return indicator;
}

}  // namespace korvane_gtk

G_GNUC_END_IGNORE_DEPRECATIONS
