// The tray icon of the gtk module, for whichever tray host the desktop has, now or later.
//
// An AppIndicator exports the icon as a StatusNotifierItem whenever a StatusNotifier
// watcher owns its name on the session bus; it registers again when a watcher appears
// later or comes back after a panel restart. The host draws the icon from its themed name
// (a symbolic icon, which hosts recolour for their panel).
//
// While no watcher is there, AppIndicator falls back to an XEmbed status icon. Ours
// replaces the library's (a subclass overrides the fallback): it docks into any XEmbed
// system tray that owns the tray selection, now or after a tray (re)start, shows the
// template glyph in pixels, and draws it in the grey that stands out against the tray's
// background, read from the screen behind the icon after each redraw.
#pragma once

#include <libayatana-appindicator/app-indicator.h>

#include <string>

#include "framework/ui_backend.h"
#include "util/error.h"

namespace korvane_gtk {

struct TrayIconSpec {
  std::string id;               // the AppIndicator id: the application identifier
  std::string icon_name;        // the themed name StatusNotifier hosts look up ...
  std::string icon_theme_path;  // ... in this directory
  std::string title;            // plain UTF-8
  std::string tooltip;          // plain UTF-8
  framework::Image image;       // the glyph of the XEmbed icon
  bool is_template = true;      // whether only its shape counts (then the tray's colours decide)
};

// Creates the indicator, active. Main thread. It stays for the rest of the process.
util::Result<AppIndicator*> create_indicator(TrayIconSpec spec);

}  // namespace korvane_gtk
