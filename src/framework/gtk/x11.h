// The X11 side of the gtk module, kept in a translation unit of its own: Xlib's headers
// define macros such as Status, None and Bool that would clash with our own names.
#pragma once

#include <gtk/gtk.h>

namespace korvane_gtk::x11 {

// Whether GDK's default display is an X11 display.
bool display_is_x11();

// Whether an XEmbed system tray owns the _NET_SYSTEM_TRAY_S<screen> selection on the
// default display. False on a display that is not X11.
bool xembed_tray_present();

// The widget (a GtkPlug) that shows a status icon inside an XEmbed tray, or null while the
// icon has none (not embedded yet) or on a display that is not X11.
GtkWidget* status_icon_widget(GtkStatusIcon* icon);

// Installs an Xlib I/O error handler that calls `on_lost` once and then ends the process
// with _exit(1). Without it GDK ends the process itself when the X connection dies,
// leaving our child processes orphaned. Does nothing on a display that is not X11.
void install_io_error_handler(void (*on_lost)());

}  // namespace korvane_gtk::x11
