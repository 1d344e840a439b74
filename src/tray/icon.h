// The tray icon: the application's one visible presence, with the tray menu attached and
// a click handler that opens the dashboard in the browser.
#pragma once

#include <memory>
#include <string_view>

#include "framework/app_handle.h"
#include "framework/ui_backend.h"
#include "state/app_state.h"
#include "tray/menu.h"

namespace tray::icon {

inline constexpr const char* TRAY_ID = "main";
inline constexpr const char* TOOLTIP = "Korvane Vantor";

// The icon image compiled into the program: a 36 x 36 PNG, 8-bit RGBA, a black glyph
// drawn with alpha (a template image: the panel draws it in its own colour).
std::string_view embedded_png();

// Creates the icon "main" with the menu of build_tray_menu and the click handler; INFO
// "System tray icon created successfully" and true. Never fails start-up: an error logs
// WARN "Failed to create system tray icon: {error}. Running without tray.", an exception
// WARN "System tray creation panicked (appindicator library not usable?). Running without
// tray."; both give false. When no tray host was there to show the icon, the icon is
// made all the same (with its menu and handler, shown once a host appears) and the same
// WARN line names that, followed by INFO "The tray icon will show when a system tray host
// appears", and the result is false. The backend keeps the icon for the rest of the run.
// Main thread, once.
bool create(const framework::AppHandle& app, const std::shared_ptr<AppState>& state);

// Opens the dashboard at the port the settings hold now.
void handle_tray_click(const framework::AppHandle& app, const AppState& state);

// Whether a tray event opens the dashboard: a click (not a double click) of the left
// button, on its release.
bool opens_dashboard(const framework::TrayEvent& event);

namespace detail {

// create with the icon's PNG bytes, the slots and the menu's version refresh given.
bool create(const framework::AppHandle& app, const std::shared_ptr<AppState>& state, std::string_view png,
            const MenuSlots& slots, const tray::detail::VersionRefresh& refresh_vantor);

}  // namespace detail
}  // namespace tray::icon
