/*
 * Turns the outcome of a version lookup into text for the tray's version lines. The public
 * functions supply the real query, and for the refreshes the menu slot, to their namesakes in
 * detail, which take these as parameters. A refresh runs its lookup on a blocking thread, waits
 * for it, chooses a label and writes it to the slot. Failures are logged and become a label, so
 * callers get no error back.
 */
#include "tray/version.h"

#include "i18n/i18n.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "update/install/versions.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::tray";
}

namespace tray {

namespace detail {

std::string detect_version_label(const framework::AppHandle& app, const settings::VersionQuery& query) {
  // The result has two layers: an error when the query failed, and an empty optional when it
  // worked but found no version. The error must be ruled out before the optional is looked at.
  auto version = query(app);
  if (!version) {
    LOG_WARN("Could not detect Korvane version: {}", version.error());
    return i18n::t("version.unknown");
  }
  if (!*version) return i18n::t("version.not_installed");
  return std::move(**version);
}

void refresh_vantor_version_display(const framework::AppHandle& app, const settings::VersionQuery& query,
                                    const ItemSlot& slot) {
  // The lambda holds its own copies of app and query because it runs on another thread. The joined
  // value has three layers, tested from the outside in: the task, the query, then the version.
  auto joined = runtime::spawn_blocking([app, query] { return query(app); }).join();
  std::string label;
  if (!joined) {
    LOG_WARN("Vantor version detection task failed: {}", joined.error());
    label = i18n::t("version.unknown");
  } else if (!*joined) {
    LOG_WARN("Could not detect korvane-vantor version: {}", joined->error());
    label = i18n::t("version.unknown");
  } else if (!**joined) {
    label = i18n::t("version.not_installed");
  } else {
    label = std::move(***joined);
  }
  set_slot_text(slot, i18n::t_with("tray.vantor_version", {{"version", label}}));
}

void refresh_version_display_blocking(const framework::AppHandle& app,
                                      const std::function<std::string(const framework::AppHandle&)>& detect,
                                      const ItemSlot& slot) {
  // Only a failed task is left to handle here, since detect returns a finished label even when its
  // lookup fails.
  auto joined = runtime::spawn_blocking([app, detect] { return detect(app); }).join();
  std::string label;
  if (joined) {
    label = std::move(*joined);
  } else {
    LOG_WARN("Korvane version detection task failed: {}", joined.error());
    label = i18n::t("version.unknown");
  }
  set_slot_text(slot, i18n::t_with("tray.korvane_version", {{"version", label}}));
}

}  // namespace detail

std::string detect_version_label(const framework::AppHandle& app) {
  return detail::detect_version_label(app, update::install::installed_korvane_version);
}

void refresh_vantor_version_display(const framework::AppHandle& app) {
  detail::refresh_vantor_version_display(app, update::install::get_installed_vantor_version, VANTOR_VERSION_ITEM);
}

void refresh_version_display_blocking(const framework::AppHandle& app) {
  detail::refresh_version_display_blocking(
      app, [](const framework::AppHandle& handle) { return detect_version_label(handle); }, VERSION_ITEM);
}

}  // namespace tray
