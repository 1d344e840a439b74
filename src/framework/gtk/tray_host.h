// Is anything going to show our tray icon? A StatusNotifierItem host announces itself
// through an owner of org.kde.StatusNotifierWatcher on the session bus; an XEmbed tray
// owns the _NET_SYSTEM_TRAY_S<screen> selection of the X display.
#pragma once

#include <chrono>
#include <string>

#include "util/error.h"

namespace korvane_gtk {

inline constexpr const char* SNI_WATCHER_NAME = "org.kde.StatusNotifierWatcher";

// Which host is there now ("StatusNotifierWatcher", "XEmbed system tray"), or empty.
std::string find_tray_host();

// Waits up to `wait` (panels may start after the programs started at login) for a tray
// host; fails with "no system tray host on this desktop" when none shows up. Main thread.
util::Status wait_for_tray_host(std::chrono::milliseconds wait);

}  // namespace korvane_gtk
