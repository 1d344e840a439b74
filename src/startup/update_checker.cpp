/*
 * One task waits out a first delay and then runs passes at a fixed rate until it is stopped. A
 * pass checks the desktop application first, and the bool from that phase decides whether the two
 * package checks follow. Errors are logged and end only the check they occur in, so a later pass
 * tries again. The updater and the two probes are passed in as functions, with the real ones as
 * fallbacks.
 */
#include "startup/update_checker.h"

#include <utility>
#include <variant>

#include "app_update/app_update.h"
#include "i18n/i18n.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "update/checker.h"
#include "update/install/versions.h"
#include "update/notify/notify.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::startup::update_checker";

util::Result<framework::updater::Updater> default_updater(const framework::AppHandle& app) {
  return framework::updater::Updater::from_app(app);
}

std::optional<std::string_view> default_blocked() { return app_update::self_update_blocked(); }

}  // namespace

namespace app_update {

bool check_and_notify(const framework::AppHandle& app, bool tray_ok) {
  return check_and_notify(app, tray_ok, default_updater, default_blocked, self_update_refused);
}

// Every return before an update is found gives true, so trouble with the desktop feed does not
// hold back the package checks.
bool check_and_notify(const framework::AppHandle& app, bool tray_ok, const UpdaterFactory& make_updater,
                      const BlockedProbe& blocked_probe, const RefusalProbe& refused_probe) {
  auto updater = make_updater(app);
  if (!updater) {
    LOG_DEBUG("Updater not available for background check: {}", updater.error());
    return true;
  }
  auto checked = updater->check();
  if (!checked) {
    LOG_DEBUG("Background desktop update check failed: {}", checked.error());
    return true;
  }
  // Two layers: the outer result tells whether the check worked, the inner one whether an update
  // is offered. Hence the double dereference below, which is valid only after both tests.
  if (!*checked) {
    LOG_DEBUG("Desktop app is up to date (background check)");
    return true;
  }
  const UpdateRecord& record = **checked;
  const std::string current = app.version();
  LOG_INFO("Desktop update available in background: {} (current: {})", record.version, current);

  const bool blocked = blocked_probe().has_value();
  std::optional<std::string> refused;
  // Asked only when not blocked, so a blocked install always gets the PackageManager hint. Not
  // blocked but refused gives Manual and returns true; neither gives the tray's hint and returns
  // false, which skips the package checks of this pass.
  if (!blocked) refused = refused_probe(*updater);
  if (refused) LOG_INFO("This install cannot update itself: {}", *refused);
  const auto hint = blocked   ? update::notify::UpdateHint::PackageManager
                    : refused ? update::notify::UpdateHint::Manual
                              : update::notify::hint_for_tray(tray_ok);
  const std::string title = i18n::t_with("update.notification_title", {{"component", "Korvane Vantor"}});
  const std::string subject = i18n::t_with("app_update.notification_subject", {{"version", record.version}});
  // A notification that could not be shown is logged and leaves the return value as it is.
  if (auto shown = update::notify::notify_update_available(app, title, subject, current, hint); !shown) {
    LOG_ERROR("Failed to show desktop-update notification: {}", shown.error());
  }
  return blocked || refused.has_value();
}

}  // namespace app_update

namespace update {

void check_and_notify(const UpdateChecker& checker, const framework::AppHandle& app,
                      settings::ReleaseChannel channel, bool tray_ok) {
  // Returns before the installed version is even detected.
  if (channel == settings::ReleaseChannel::Dev) {
    LOG_DEBUG("Dev channel: skipping background update check");
    return;
  }
  auto installed = install::installed_korvane_version_async(app);
  if (!installed) {
    LOG_WARN("Could not detect installed version: {}", installed.error());
    return;
  }
  // A missing install is no error, and it ends the check before the checker is asked for the
  // latest version.
  if (!*installed) {
    LOG_DEBUG("Korvane not installed; skipping update notification");
    return;
  }
  auto latest = checker.check(channel);
  if (!latest) {
    LOG_WARN("Update check failed: {}", latest.error());
    return;
  }
  // The check worked but gave no version, so there is nothing to compare.
  if (!*latest) return;
  notify::notify_if_newer(app, UpdateWording::korvane(channel), **latest, **installed,
                          notify::hint_for_tray(tray_ok));
}

void check_and_notify_vantor(const UpdateChecker& checker, const framework::AppHandle& app,
                             settings::Backend backend, bool tray_ok) {
  auto detected = install::detect_vantor_version_with_heal_async(app, nullptr);
  if (!detected) {
    LOG_WARN("korvane-vantor version detection failed: {}", detected.error());
    return;
  }
  // This test must come before the std::get below, which throws when the variant holds Deferred.
  if (std::holds_alternative<install::Deferred>(*detected)) {
    LOG_DEBUG("vantor version undeterminable while an update sequence is in flight; skipping update check");
    return;
  }
  // A reference into `detected`, which therefore has to live until the comparison at the end.
  const auto& installed = std::get<install::Detected>(*detected).version;
  if (!installed) {
    LOG_DEBUG("korvane-vantor is not installed; skipping update check");
    return;
  }
  auto latest = checker.check_vantor(backend);
  if (!latest) {
    LOG_WARN("Vantor update check failed: {}", latest.error());
    return;
  }
  // Unlike check(), check_vantor has no empty success, so one dereference of `latest` is enough.
  notify::notify_if_newer(app, UpdateWording::vantor(), *latest, *installed, notify::hint_for_tray(tray_ok));
}

}  // namespace update

namespace startup::tasks {

void update_check_pass(const framework::AppHandle& app, const AppState& state, bool tray_ok,
                       const UpdateCheckerOptions& options) {
  // An empty function in the options selects the real one; calling it empty would throw.
  const bool packages = app_update::check_and_notify(
      app, tray_ok, options.make_updater ? options.make_updater : default_updater,
      options.blocked ? options.blocked : default_blocked,
      options.refused ? options.refused : app_update::RefusalProbe(app_update::self_update_refused));
  if (!packages) return;
  // Both values are copied under one read, so they belong to the same moment, and the settings are
  // released before the checks start.
  settings::ReleaseChannel channel;
  settings::Backend backend;
  {
    auto read = state.settings.read();
    channel = read->release_channel;
    backend = read->backend;
  }
  update::check_and_notify(*state.update_checker, app, channel, tray_ok);
  update::check_and_notify_vantor(*state.update_checker, app, backend, tray_ok);
}

// Dropping the returned stop source does not request a stop, so the task keeps running.
void spawn_update_checker(const framework::AppHandle& app, std::shared_ptr<AppState> state, bool tray_ok) {
  (void)spawn_update_checker(app, std::move(state), tray_ok, UpdateCheckerOptions{});
}

// The task owns its copies of the handle, the state pointer and the options, so it may outlive the
// caller's.
std::stop_source spawn_update_checker(const framework::AppHandle& app, std::shared_ptr<AppState> state,
                                      bool tray_ok, UpdateCheckerOptions options) {
  return app.spawn("update-checker", [app, state = std::move(state), tray_ok,
                                      options = std::move(options)](std::stop_token stop) {
    if (!runtime::sleep_for(stop, options.first_delay)) return;
    // Fixed rate: each pass is due one period after the previous one was due; a pass
    // that overran its period is followed at once by the next.
    auto due = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      update_check_pass(app, *state, tray_ok, options);
      // Counted from the due time, not from now, so the length of a pass does not shift the
      // schedule. Missed passes are caught up: with a period of 10, a first pass that takes 25
      // ends with 10 due, so the second starts at 25; if it ends at 26 with 20 due, the third
      // follows at once; ending at 27 with 30 due, it sleeps 3.
      due += options.period;
      const auto now = std::chrono::steady_clock::now();
      // A stop during the sleep ends the task here; one that comes during a pass lets that pass
      // finish first.
      if (due > now && !runtime::sleep_for(stop, due - now)) return;
    }
  });
}

}  // namespace startup::tasks
