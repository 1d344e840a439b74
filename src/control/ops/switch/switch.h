// The operation sequences that change the running backend, shared by the tray menu and
// the control channel: restart it, switch the core tool's release channel, switch the
// backend package's release line. Each reports progress through the callback and returns
// an outcome instead of failing (the restart alone fails, with an error text).
//
// The namespace is `switch_`: `switch` is a C++ keyword.
//
// Every sequence blocks the task that runs it (never the main thread), and its caller
// holds the operation guard for the whole call. The settings lock is taken only for the
// first read and inside control::ops::set_and_save, never across a stop, an install or a
// start.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <string>
#include <variant>

#include "control/ops/guard.h"
#include "control/ops/sequences.h"
#include "dashboard/dashboard.h"
#include "framework/app_handle.h"
#include "settings/enums.h"
#include "state/app_state.h"
#include "util/error.h"

namespace control::ops::switch_ {

// The result of a release-channel or backend switch. Error texts are the outermost
// message of the failing operation's error.
struct SwitchOutcome {
  // The requested value was already the saved one; nothing was done.
  struct Unchanged {
    friend bool operator==(const Unchanged&, const Unchanged&) = default;
  };
  // Switched and started; `ready` tells whether the dashboard answered within the
  // readiness wait (always true for a release-channel switch, which does not wait).
  struct Done {
    bool ready = true;
    friend bool operator==(const Done&, const Done&) = default;
  };
  // The stop failed; nothing was installed or started.
  struct StopFailed {
    std::string error;
    friend bool operator==(const StopFailed&, const StopFailed&) = default;
  };
  // The install failed; `restarted` tells whether the backend was started again.
  // `ended_by_exit`: the application's exit ended it (it is no failure to report, and
  // nothing was started again).
  struct InstallFailed {
    std::string error;
    bool restarted = false;
    bool ended_by_exit = false;
    friend bool operator==(const InstallFailed&, const InstallFailed&) = default;
  };
  // Installed and saved, but the backend did not start.
  struct StartFailed {
    std::string error;
    friend bool operator==(const StartFailed&, const StartFailed&) = default;
  };

  std::variant<Unchanged, Done, StopFailed, InstallFailed, StartFailed> value;

  bool unchanged() const { return std::holds_alternative<Unchanged>(value); }
  const Done* done() const { return std::get_if<Done>(&value); }
  const StopFailed* stop_failed() const { return std::get_if<StopFailed>(&value); }
  const InstallFailed* install_failed() const { return std::get_if<InstallFailed>(&value); }
  const StartFailed* start_failed() const { return std::get_if<StartFailed>(&value); }
  friend bool operator==(const SwitchOutcome&, const SwitchOutcome&) = default;
};

// Time limits and the tray's version-line refreshes; tests shorten or replace them.
struct SwitchOptions {
  // The readiness wait of the restart (with wait) and of the backend switch.
  std::chrono::milliseconds ready_limit{60'000};
  dashboard::ReadyTimings ready_timings{};
  // The core tool's version line after a channel switch; empty:
  // tray::refresh_version_display_blocking.
  std::function<void(const framework::AppHandle&)> refresh_version;
  // The backend's version line after a backend switch; empty:
  // tray::refresh_vantor_version_display.
  std::function<void(const framework::AppHandle&)> refresh_vantor_version;
};

// Progress ("restart", "restarting the dashboard"), then the backend manager's restart
// (stop, pause, start; a failed stop starts nothing). Without `wait`: true. With it:
// progress ("wait", "waiting for the dashboard to become ready") and the readiness wait's
// result. A failed stop or start is the error, with its outermost message only; nothing
// is logged here.
util::Result<bool> restart_daemon(const AppState& state, const UpdateGuard& guard, const Progress& progress, bool wait,
                                  const SwitchOptions& options = {});

// Switches the core tool to the channel's version:
//   same channel           Unchanged, before anything else
//   mark the target's radio item, progress ("stop", "stopping the dashboard"), stop:
//   stop failed            ERROR "Failed to stop backend for channel switch: {error}",
//                          radio items back, StopFailed
//   progress ("install", "installing Korvane from the {Channel} channel"), install
//   (update::UpdateChecker::switch_channel):
//   install failed         ERROR "Channel switch failed: {error}", radio items back, a
//                          start (restart_after_failure "failed channel switch"),
//                          InstallFailed; the setting is not changed (an install
//                          that the exit ended: see install_failed)
//   INFO "Switched to {Channel} channel successfully", save the channel, refresh the
//   version line, progress ("start", "starting the dashboard"), start:
//   start failed           ERROR "Failed to restart backend after channel switch: {error}",
//                          StartFailed (the new channel saved and selected)
//   otherwise              Done with ready true: there is no readiness wait.
SwitchOutcome switch_release_channel(const framework::AppHandle& app, AppState& state, const UpdateGuard& guard,
                                     const Progress& progress, settings::ReleaseChannel target,
                                     const SwitchOptions& options = {});

// Switches the backend package's release line:
//   same backend           Unchanged, before anything else
//   mark the target's radio item, progress ("stop", "stopping the backend"), stop:
//   stop failed            ERROR "Failed to stop daemon for backend switch: {error}",
//                          radio items back, StopFailed
//   progress ("install", "installing korvane-vantor ({Backend})"), install
//   (update::UpdateChecker::install_vantor):
//   install failed         ERROR "Failed to install korvane-vantor: {error}", radio items
//                          back, a start (restart_after_failure "failed backend switch"),
//                          InstallFailed; the setting is not changed (an install
//                          that the exit ended: see install_failed)
//   refresh the backend version line, save the backend, progress ("start", "starting the
//   backend"), start:
//   start failed           ERROR "Failed to start daemon after backend switch: {error}",
//                          StartFailed (the new backend saved and selected)
//   INFO "Switched backend to {Backend}", progress ("wait", "waiting for the backend to
//   become ready"), the readiness wait: Done with its result.
SwitchOutcome switch_backend(const framework::AppHandle& app, AppState& state, const UpdateGuard& guard,
                             const Progress& progress, settings::Backend target, const SwitchOptions& options = {});

// The steps the two switches share.
// Progress ("stop", `message`) and the stop. When it fails: ERROR "Failed to stop {what}:
// {error}", `revert` (which marks the saved value's radio item again) and the StopFailed
// outcome; nothing when the backend stopped.
std::optional<SwitchOutcome> stop_or_revert(const AppState& state, const Progress& progress, std::string_view message,
                                            std::string_view what, const std::function<void()>& revert);
// After a failed install: `revert`, one start (restart_after_failure with `what`) and the
// InstallFailed outcome with the install error's outermost message. An install that the
// application's exit ended (platform::process::live_groups::ended_by_exit): `revert`,
// INFO "The install was ended by the exit; not starting the backend again", no start,
// and InstallFailed with `ended_by_exit`.
SwitchOutcome install_failed(const AppState& state, const util::Error& error, std::string_view what,
                             const std::function<void()>& revert);

}  // namespace control::ops::switch_
