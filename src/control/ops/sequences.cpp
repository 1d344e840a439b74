/*
 * Provides the steps that longer backend operations are built from, with failures handed back as
 * values. The update sequence takes its install and refresh work as callbacks, so it fixes only
 * the order: stop, install, refresh, start. The order matters because nothing is installed unless
 * the stop succeeded, and the refresh ends before the backend starts.
 */
#include "control/ops/sequences.h"

#include <utility>

#include "logging/log.h"
#include "platform/process/live_groups.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::control::ops";
}

namespace control::ops {

void report(const Progress& progress, std::string_view step, std::string_view message) {
  if (progress) progress(step, message);
}

void set_and_save(const framework::AppHandle& app, AppState& state, const SettingsChange& change) {
  // The write lock lives until the function returns, so `change` must not take the settings lock
  // itself. Holding it through the save keeps another writer from slipping in between the edit and
  // the file.
  auto settings = state.settings.write();
  if (!change(*settings)) return;
  if (auto saved = settings->save(app); !saved) LOG_WARN("Failed to save settings: {}", saved.error());
}

bool restart_after_failure(const AppState& state, std::string_view what) {
  if (auto started = state.daemon.start(); !started) {
    LOG_ERROR("Failed to restart backend after {}: {}", what, started.error());
    return false;
  }
  return true;
}

StopInstallStartOutcome stop_install_start(const AppState& state, std::string_view what, const InstallStep& install,
                                           const RefreshStep& refresh) {
  using Outcome = StopInstallStartOutcome;
  if (auto stopped = state.daemon.stop(); !stopped) {
    LOG_ERROR("Failed to stop the dashboard for the {}: {}", what, stopped.error());
    return Outcome{Outcome::StopFailed{stopped.error().message()}};
  }

  util::Status installed = install();
  // Checked before the refresh and the start, so an install cut short by the exit leaves the
  // backend stopped.
  if (!installed && platform::process::live_groups::ended_by_exit(installed.error())) {
    LOG_INFO("The {} was ended by the exit", what);
    return Outcome{Outcome::InstallFailed{installed.error().message(), std::nullopt, true}};
  }
  if (installed && refresh) refresh();
  // The backend comes back whether or not the install worked.
  util::Status started = state.daemon.start();

  // The start has already been tried here, so its result can go along with the install error. If
  // both failed, the outcome is InstallFailed with `restart_error` set; StartFailed therefore
  // implies that the install worked.
  if (!installed) {
    LOG_ERROR("The {} failed: {}", what, installed.error());
    std::optional<std::string> restart_error;
    if (!started) {
      LOG_ERROR("Failed to restart the dashboard after the failed {}: {}", what, started.error());
      restart_error = started.error().message();
    }
    return Outcome{Outcome::InstallFailed{installed.error().message(), std::move(restart_error)}};
  }
  if (!started) {
    LOG_ERROR("Failed to restart the dashboard after the {}: {}", what, started.error());
    return Outcome{Outcome::StartFailed{started.error().message()}};
  }
  return Outcome{Outcome::Done{}};
}

}  // namespace control::ops
