// The tray's installed-version lines: the core tool's version label and the backend
// package's version refresh that the menu build starts.
#pragma once

#include <functional>
#include <string>

#include "framework/app_handle.h"
#include "settings/settings.h"
#include "tray/items.h"

namespace tray {

// The core tool's version for the version line: the bare version; the text of
// "version.not_installed" when the tool reports none; the text of "version.unknown"
// after WARN "Could not detect Korvane version: {error}" when it cannot be asked.
// Blocking (runs the tool, at most 60 s).
std::string detect_version_label(const framework::AppHandle& app);

// Detects the installed backend package on a blocking thread and re-labels the backend
// version line (tray::VANTOR_VERSION_ITEM, when filled) with "tray.vantor_version"
// around the version, "not installed" or "unknown". A failed detection logs WARN "Could
// not detect korvane-vantor version: {error}", a failed blocking task WARN "Vantor
// version detection task failed: {error}". Blocking; the menu build runs it as a task.
void refresh_vantor_version_display(const framework::AppHandle& app);

// Detects the core tool's version (detect_version_label) on a blocking thread and
// re-labels the version line (tray::VERSION_ITEM, when filled) with "tray.korvane_version"
// around it. A failed blocking task logs WARN "Korvane version detection task failed:
// {error}" and shows the text of "version.unknown". Blocking; the operation sequences
// call it after an install or a switch.
void refresh_version_display_blocking(const framework::AppHandle& app);

namespace detail {

// detect_version_label with the core tool's version query given.
std::string detect_version_label(const framework::AppHandle& app, const settings::VersionQuery& query);

// refresh_vantor_version_display with the backend's version query and the slot given.
void refresh_vantor_version_display(const framework::AppHandle& app, const settings::VersionQuery& query,
                                    const ItemSlot& slot);

// refresh_version_display_blocking with the label detection and the slot given.
void refresh_version_display_blocking(const framework::AppHandle& app,
                                      const std::function<std::string(const framework::AppHandle&)>& detect,
                                      const ItemSlot& slot);

}  // namespace detail
}  // namespace tray
