// Looks an icon up by name through a GTK icon theme, the way the desktop does:
//
//   icon_lookup NAME SIZE [SEARCH_DIR...]
//
// The theme searches the XDG data directories ($XDG_DATA_HOME/icons, $XDG_DATA_DIRS/icons)
// and, first, the given directories. Prints the file found and exits 0; exits 1 when there
// is none. Needs no display.
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: icon_lookup NAME SIZE [SEARCH_DIR...]\n");
    return 2;
  }
  GtkIconTheme* theme = gtk_icon_theme_new();
  for (int i = argc - 1; i >= 3; --i) gtk_icon_theme_prepend_search_path(theme, argv[i]);
  GtkIconInfo* info = gtk_icon_theme_lookup_icon(theme, argv[1], std::atoi(argv[2]), static_cast<GtkIconLookupFlags>(0));
  if (!info) {
    std::fprintf(stderr, "no icon named %s\n", argv[1]);
    return 1;
  }
  std::printf("%s\n", gtk_icon_info_get_filename(info));
  g_object_unref(info);
  g_object_unref(theme);
  return 0;
}
