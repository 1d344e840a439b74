// Choosing the desktop backend: KORVANE_DESKTOP_UI=gtk|headless decides; otherwise gtk
// when DISPLAY or WAYLAND_DISPLAY is set and not empty, else headless. gtk means loading
// the module libkorvane_gtk.so from the executable's directory (dlopen, RTLD_NOW |
// RTLD_LOCAL) and creating the backend through its factory; when any of that fails, also
// when gtk was asked for, the reason is logged and the application runs headless.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "framework/ui_backend.h"
#include "util/error.h"

namespace framework {

class AppHandle;

inline constexpr const char* UI_ENV = "KORVANE_DESKTOP_UI";
inline constexpr const char* TRAY_REQUIRE_HOST_ENV = "KORVANE_DESKTOP_TRAY_REQUIRE_HOST";

enum class UiKind { Gtk, Headless };

struct UiDecision {
  UiKind kind = UiKind::Headless;
  bool explicit_choice = false;  // named by KORVANE_DESKTOP_UI
  bool ignored_env = false;      // KORVANE_DESKTOP_UI held something else (ignored)
};

// The decision from the variables' values (nullptr = unset).
UiDecision decide_ui(const char* ui_env, const char* display, const char* wayland_display);

// The application's icon theme directory beside the resource directory: "<resource
// dir>/../icons", normalised and absolute (relative to the working directory when the
// resource directory is relative).
std::filesystem::path icon_theme_dir_for(const std::filesystem::path& resource_dir);

// What the gtk module is given for this application. The result stays valid for the rest
// of the process once handed to the module.
GtkBackendInit gtk_init_for(const AppHandle& app);

// Loads the module at `module_path` and creates the backend. The error says what failed:
// "cannot load ...: <dlerror>", "... has no korvane_create_gtk_backend",
// "the GTK backend could not be initialised".
util::Result<std::shared_ptr<UiBackend>> load_gtk_backend(const std::filesystem::path& module_path,
                                                          const GtkBackendInit& init);

// Loads the module at `module_path` and finds its one-off notification (see
// GtkNotifyFn). The errors as load_gtk_backend's: "cannot load ...: <dlerror>",
// "... has no korvane_gtk_notify".
util::Result<GtkNotifyFn> load_gtk_notify(const std::filesystem::path& module_path);

// The whole choice for the application, logged at INFO ("Desktop backend: gtk" or
// "Desktop backend: headless"), with a WARN for a module that could not be used.
std::shared_ptr<UiBackend> choose_backend(const AppHandle& app);

}  // namespace framework
