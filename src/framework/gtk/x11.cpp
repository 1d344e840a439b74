/*
 * Answers the tray code's questions about the X display and takes over what happens when the X
 * connection dies. The functions first make sure that GDK's default display is an X11 one, since
 * the Xlib calls after that check are valid on no other.
 */
#include "framework/gtk/x11.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <X11/Xlib.h>

#include <atomic>
#include <string>

namespace korvane_gtk::x11 {

namespace {

std::atomic<void (*)()> lost_hook{nullptr};
std::atomic<bool> lost_once{false};

// Xlib ends the process itself if this handler returns. _exit skips the atexit handlers, which
// might still use the dead display. The exchange lets the hook run once, even if the hook itself
// runs into another I/O error.
int on_io_error(Display*) {
  if (!lost_once.exchange(true)) {
    if (auto hook = lost_hook.load()) hook();
  }
  ::_exit(1);
}

}  // namespace

bool display_is_x11() {
  GdkDisplay* display = gdk_display_get_default();
  return display && GDK_IS_X11_DISPLAY(display);
}

bool xembed_tray_present() {
  if (!display_is_x11()) return false;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(XDefaultScreen(xdisplay));
  Atom selection = XInternAtom(xdisplay, name.c_str(), False);
  return selection != None && XGetSelectionOwner(xdisplay, selection) != None;
}

GtkWidget* status_icon_widget(GtkStatusIcon* icon) {
  if (!icon || !display_is_x11()) return nullptr;
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  guint32 xid = gtk_status_icon_get_x11_window_id(icon);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (xid == 0) return nullptr;
  GdkWindow* window = gdk_x11_window_lookup_for_display(gdk_display_get_default(), xid);
  if (!window) return nullptr;
  gpointer widget = nullptr;
  gdk_window_get_user_data(window, &widget);
  return widget && GTK_IS_WIDGET(widget) ? GTK_WIDGET(widget) : nullptr;
}

void install_io_error_handler(void (*on_lost)()) {
  if (!display_is_x11()) return;
  lost_hook.store(on_lost);
  // GDK installs its own handler while it opens the display; ours replaces it.
  XSetIOErrorHandler(on_io_error);
}

}  // namespace korvane_gtk::x11
