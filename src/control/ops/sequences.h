// The building blocks that the restart, the two switches, the full update and the tray's
// update check share: the progress callback, one settings change saved under the
// settings lock, the backend's restart after a failed step, and the stop -> install ->
// refresh -> start sequence of an update.
//
// Every call here blocks the task that runs it (stops, installs and starts take as long
// as they take); none of them may run on the main thread. The caller holds the operation
// guard where a sequence stops or starts the backend.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/app_handle.h"
#include "settings/settings.h"
#include "state/app_state.h"
#include "util/error.h"

namespace control::ops {

// The progress callback of an operation sequence: (step, message). Called synchronously
// on the sequence's own task before each phase, never concurrently with itself; it must
// return at once and never fail. Step names are short fixed words ("restart", "wait",
// "stop", "install", "start"); messages are fixed English texts.
using Progress = std::function<void(std::string_view step, std::string_view message)>;

// Calls the callback when one is given.
void report(const Progress& progress, std::string_view step, std::string_view message);

// Edits the settings in place and tells whether anything changed.
using SettingsChange = std::function<bool(settings::Settings&)>;

// Applies `change` under the settings write lock and, when it reports a change, saves the
// settings while still holding the lock. A failed save logs WARN "Failed to save
// settings: {error}" and is otherwise ignored: the new values stay in memory.
void set_and_save(const framework::AppHandle& app, AppState& state, const SettingsChange& change);

// Starts the backend after a failed step. A failure logs ERROR "Failed to restart backend
// after {what}: {error}" and gives false.
bool restart_after_failure(const AppState& state, std::string_view what);

// The outcome of stop_install_start.
struct StopInstallStartOutcome {
  // Stopped, installed and started.
  struct Done {
    friend bool operator==(const Done&, const Done&) = default;
  };
  // The stop failed; nothing was installed or started.
  struct StopFailed {
    std::string error;
    friend bool operator==(const StopFailed&, const StopFailed&) = default;
  };
  // The install failed; the backend was started again afterwards, and `restart_error`
  // holds that start's error when it did not start. `ended_by_exit`: the application's
  // exit ended the install (no failure to report; nothing was started again).
  struct InstallFailed {
    std::string error;
    std::optional<std::string> restart_error;
    bool ended_by_exit = false;
    friend bool operator==(const InstallFailed&, const InstallFailed&) = default;
  };
  // Installed, but the backend did not start.
  struct StartFailed {
    std::string error;
    friend bool operator==(const StartFailed&, const StartFailed&) = default;
  };

  std::variant<Done, StopFailed, InstallFailed, StartFailed> value;

  bool done() const { return std::holds_alternative<Done>(value); }
  const StopFailed* stop_failed() const { return std::get_if<StopFailed>(&value); }
  const InstallFailed* install_failed() const { return std::get_if<InstallFailed>(&value); }
  const StartFailed* start_failed() const { return std::get_if<StartFailed>(&value); }
  friend bool operator==(const StopInstallStartOutcome&, const StopInstallStartOutcome&) = default;
};

// The install step of stop_install_start, and the refresh that follows a successful one
// (one of the tray's version-line refreshes; it runs to its end before the start).
using InstallStep = std::function<util::Status()>;
using RefreshStep = std::function<void()>;

// Stops the backend, runs the install, refreshes after a successful install and starts
// the backend again whether or not the install succeeded. `what` names the update in the
// log lines ("korvane update", "Korvane update", "vantor update"):
//   stop failed               ERROR "Failed to stop the dashboard for the {what}: {error}"
//   install failed            ERROR "The {what} failed: {error}", and when the start failed
//                             too ERROR "Failed to restart the dashboard after the failed
//                             {what}: {error}"
//   installed, start failed   ERROR "Failed to restart the dashboard after the {what}: {error}"
//   install ended by the exit INFO "The {what} was ended by the exit", no start,
//                             InstallFailed with `ended_by_exit`
//                             (platform::process::live_groups::ended_by_exit)
// Error texts are the outermost messages. Makes no progress calls.
StopInstallStartOutcome stop_install_start(const AppState& state, std::string_view what, const InstallStep& install,
                                           const RefreshStep& refresh);

}  // namespace control::ops
