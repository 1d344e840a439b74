/*
 * Runs the backend restart and the two switches, each as a fixed series of steps that ends at the
 * first failure. A switch marks the new tray item early, and the shared helpers put the old mark
 * back if the stop or the install fails. The setting is saved only after a successful install, so
 * up to that point the saved value still names what was in use before. From then on the new choice
 * stands, even when the backend does not start.
 */
#include "control/ops/switch/switch.h"

#include <fmt/format.h>

#include <utility>

#include "logging/log.h"
#include "platform/process/live_groups.h"
#include "tray/items.h"
#include "tray/version.h"
#include "update/checker.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::control::ops::switch";

using settings::Backend;
using settings::ReleaseChannel;

// Marks `chosen` in the release-channel submenu.
void mark_channel(ReleaseChannel chosen) {
  // Each item is told whether it is the chosen one, so marking a channel also clears the other
  // two. That is why a revert is simply another call with the previous value.
  tray::CHANNEL_STABLE_ITEM.refresh(chosen == ReleaseChannel::Stable);
  tray::CHANNEL_BETA_ITEM.refresh(chosen == ReleaseChannel::Beta);
  tray::CHANNEL_DEV_ITEM.refresh(chosen == ReleaseChannel::Dev);
}

// Marks `chosen` in the backend submenu.
void mark_backend(Backend chosen) {
  tray::BACKEND_VANTOR_STABLE_ITEM.refresh(chosen == Backend::VantorStable);
  tray::BACKEND_VANTOR_BETA_ITEM.refresh(chosen == Backend::VantorBeta);
}

void refresh_version(const framework::AppHandle& app, const control::ops::switch_::SwitchOptions& options) {
  if (options.refresh_version)
    options.refresh_version(app);
  else
    tray::refresh_version_display_blocking(app);
}

void refresh_vantor_version(const framework::AppHandle& app, const control::ops::switch_::SwitchOptions& options) {
  if (options.refresh_vantor_version)
    options.refresh_vantor_version(app);
  else
    tray::refresh_vantor_version_display(app);
}

}  // namespace

namespace control::ops::switch_ {

// The guard parameter is unused in the body; it makes a caller have an UpdateGuard at hand before
// it can call this.
util::Result<bool> restart_daemon(const AppState& state, const UpdateGuard& /*guard*/, const Progress& progress,
                                  bool wait, const SwitchOptions& options) {
  report(progress, "restart", "restarting the dashboard");
  if (auto restarted = state.daemon.restart(); !restarted) return util::fail(restarted.error().message());
  if (!wait) return true;
  report(progress, "wait", "waiting for the dashboard to become ready");
  // The port and pid are read after the restart has returned, so the wait is given the values that
  // hold after it.
  return dashboard::wait_for_dashboard_ready(state.daemon.port(), state.daemon.pid(), options.ready_limit,
                                             options.ready_timings);
}

// An empty result means the backend stopped and the caller goes on; a value is the finished
// outcome, which the caller returns as it is.
std::optional<SwitchOutcome> stop_or_revert(const AppState& state, const Progress& progress, std::string_view message,
                                            std::string_view what, const std::function<void()>& revert) {
  report(progress, "stop", message);
  auto stopped = state.daemon.stop();
  if (stopped) return std::nullopt;
  LOG_ERROR("Failed to stop {}: {}", what, stopped.error());
  revert();
  return SwitchOutcome{SwitchOutcome::StopFailed{stopped.error().message()}};
}

SwitchOutcome install_failed(const AppState& state, const util::Error& error, std::string_view what,
                             const std::function<void()>& revert) {
  // Done before the exit check because both paths need it: the setting was not changed, so the
  // menu must show the previous value again.
  revert();
  if (platform::process::live_groups::ended_by_exit(error)) {
    LOG_INFO("The install was ended by the exit; not starting the backend again");
    return SwitchOutcome{SwitchOutcome::InstallFailed{error.message(), false, true}};
  }
  // The outcome carries the install error even if this start fails too; that second error is only
  // logged, and `restarted` becomes false.
  const bool restarted = restart_after_failure(state, what);
  return SwitchOutcome{SwitchOutcome::InstallFailed{error.message(), restarted}};
}

SwitchOutcome switch_release_channel(const framework::AppHandle& app, AppState& state, const UpdateGuard& /*guard*/,
                                     const Progress& progress, ReleaseChannel target, const SwitchOptions& options) {
  // Copies the value out, so the settings lock is not held during the stop and the install, and
  // `revert` still knows the old value later.
  const ReleaseChannel previous = state.settings.read()->release_channel;
  if (previous == target) return SwitchOutcome{SwitchOutcome::Unchanged{}};

  mark_channel(target);
  const auto revert = [previous] { mark_channel(previous); };
  if (auto failed =
          stop_or_revert(state, progress, "stopping the dashboard", "backend for channel switch", revert))
    return std::move(*failed);

  const std::string_view name = settings::display_name(target);
  report(progress, "install", fmt::format("installing Korvane from the {} channel", name));
  if (auto installed = state.update_checker->switch_channel(app, target); !installed) {
    // An install ended by the exit is no error; `install_failed` logs it at INFO instead.
    if (!platform::process::live_groups::ended_by_exit(installed.error()))
      LOG_ERROR("Channel switch failed: {}", installed.error());
    return install_failed(state, installed.error(), "failed channel switch", revert);
  }
  LOG_INFO("Switched to {} channel successfully", name);

  // Returns true without comparing, since the early return above already ruled out an equal value,
  // so the save is always attempted.
  set_and_save(app, state, [target](settings::Settings& s) {
    s.release_channel = target;
    return true;
  });
  refresh_version(app, options);

  report(progress, "start", "starting the dashboard");
  if (auto started = state.daemon.start(); !started) {
    // No revert here: the target is installed and saved. Going from Stable to Beta with a failed
    // start leaves Beta marked, and asking for Beta again gives Unchanged.
    LOG_ERROR("Failed to restart backend after channel switch: {}", started.error());
    return SwitchOutcome{SwitchOutcome::StartFailed{started.error().message()}};
  }
  return SwitchOutcome{SwitchOutcome::Done{true}};
}

// Follows the same path as the channel switch up to the install, then differs: the version line is
// refreshed before the save, and a readiness wait follows the start.
SwitchOutcome switch_backend(const framework::AppHandle& app, AppState& state, const UpdateGuard& /*guard*/,
                             const Progress& progress, Backend target, const SwitchOptions& options) {
  const Backend previous = state.settings.read()->backend;
  if (previous == target) return SwitchOutcome{SwitchOutcome::Unchanged{}};

  mark_backend(target);
  const auto revert = [previous] { mark_backend(previous); };
  if (auto failed = stop_or_revert(state, progress, "stopping the backend", "daemon for backend switch", revert))
    return std::move(*failed);

  const std::string_view name = settings::display_name(target);
  report(progress, "install", fmt::format("installing korvane-vantor ({})", name));
  if (auto installed = state.update_checker->install_vantor(app, target); !installed) {
    if (!platform::process::live_groups::ended_by_exit(installed.error()))
      LOG_ERROR("Failed to install korvane-vantor: {}", installed.error());
    return install_failed(state, installed.error(), "failed backend switch", revert);
  }

  refresh_vantor_version(app, options);
  set_and_save(app, state, [target](settings::Settings& s) {
    s.backend = target;
    return true;
  });

  report(progress, "start", "starting the backend");
  if (auto started = state.daemon.start(); !started) {
    LOG_ERROR("Failed to start daemon after backend switch: {}", started.error());
    return SwitchOutcome{SwitchOutcome::StartFailed{started.error().message()}};
  }
  LOG_INFO("Switched backend to {}", name);

  report(progress, "wait", "waiting for the backend to become ready");
  // Running out of time here is not a failure. The backend was started and the setting saved, so
  // the outcome is Done with `ready` false.
  const bool ready = dashboard::wait_for_dashboard_ready(state.daemon.port(), state.daemon.pid(), options.ready_limit,
                                                         options.ready_timings);
  return SwitchOutcome{SwitchOutcome::Done{ready}};
}

}  // namespace control::ops::switch_
