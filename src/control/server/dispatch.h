// The control channel's request handlers: one decoded request against the running
// application, worded into replies.
//
// 0. open once the app has begun to exit: err exiting "the app is exiting", and nothing is
//    opened (an exiting app shows nothing; the client starts the app again instead).
// 1. No application state registered yet: err failed "the app is still starting up; try
//    again shortly".
// 2. set_backend, set_channel, update, restart and quit take the operation guard with one
//    attempt before anything else; when it is held elsewhere: err busy "another update or
//    switch is already in progress", and nothing else happens.
// 3. Then the request:
//      open           ok "opening http://localhost:{port}" (also when the browser failed)
//      get_backend    ok "stable" / "beta"
//      set_backend    the backend switch, worded by switch_reply
//      get_channel    ok "stable" / "beta" / "dev"
//      set_channel    the release-channel switch, worded by switch_reply
//      get_startup    ok "on" / "off": the login item, the setting when it cannot be asked
//      set_startup    ok "launch at login enabled|disabled", or err "tried to enable|disable
//                     launch at login, but the OS reports it is enabled|disabled"
//      update         the full update; its report's lines joined with "; ": ok, or err failed
//                     when the report failed. When the desktop application was installed:
//                     progress ("app_restarting", "restarting to finish the desktop
//                     update"), ok, the guard held until the process ends, follow-up Relaunch;
//                     the exit is marked as begun before the restarting progress
//      check_update   update_check record (build_update_check)
//      restart        restart with readiness wait: ok "dashboard restarted and ready"; err
//                     "dashboard restarted but did not become ready within 60s; check the
//                     logs"; err "failed to restart the dashboard: {e}"
//      quit           ok "quitting", follow-up Quit, the guard held until the process ends;
//                     the exit is marked as begun before the reply leaves, so a start that
//                     comes after it never hands over to this app
//      status         status record (build_status)
// A guard taken for a request travels with the final reply (DispatchResult's
// held_until_queued) and goes once the connection has queued that reply, except for quit
// and a desktop update, which keep it until the process ends. The settings' read lock is
// held only while values are copied. Nothing here fails outward: every outcome is a reply.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "control/ops/full_update/full_update.h"
#include "control/ops/guard.h"
#include "control/ops/sequences.h"
#include "control/ops/switch/switch.h"
#include "control/protocol/messages.h"
#include "control/server/connection.h"
#include "framework/app_handle.h"
#include "settings/enums.h"
#include "state/app_state.h"
#include "util/error.h"

namespace control::server {

inline constexpr std::string_view STARTING_UP_MESSAGE = "the app is still starting up; try again shortly";
inline constexpr std::string_view BUSY_MESSAGE = "another update or switch is already in progress";
inline constexpr std::string_view EXITING_MESSAGE = "the app is exiting";
// How long the switches and the restart wait for the dashboard (in the not-ready texts).
inline constexpr int READY_WAIT_SECS = 60;

// The application side of a dispatch.
struct DispatchHost {
  // The registered application state; null while the app is starting up.
  std::function<std::shared_ptr<AppState>()> state;
  // Takes a guard that must stay held until the process ends (quit).
  std::function<void(ops::UpdateGuard guard)> keep_guard;
  // Whether the app has begun to exit (AppHandle::exit_begun); unset: never.
  std::function<bool()> exiting;
  // Marks the exit as begun (AppHandle::mark_exit_begun) ahead of the exit request that
  // the connection's follow-up makes; unset: nothing.
  std::function<void()> begin_exit;
};

// The operations the requests run, given the application state.
struct DispatchOps {
  std::function<void(std::uint16_t port)> open_dashboard;
  std::function<ops::switch_::SwitchOutcome(AppState& state, const ops::UpdateGuard& guard,
                                            const ops::Progress& progress, settings::Backend target)>
      switch_backend;
  std::function<ops::switch_::SwitchOutcome(AppState& state, const ops::UpdateGuard& guard,
                                            const ops::Progress& progress, settings::ReleaseChannel target)>
      switch_channel;
  // The restart with the readiness wait: whether the dashboard became ready, or the
  // failing step's error.
  std::function<util::Result<bool>(AppState& state, const ops::UpdateGuard& guard, const ops::Progress& progress)>
      restart;
  std::function<ops::full_update::UpdateReport(AppState& state, const ops::UpdateGuard& guard,
                                               const ops::Progress& progress)>
      update;
  // Sets launch at login; returns the state the system reports afterwards.
  std::function<bool(AppState& state, bool enable)> set_startup;
  // The login item's state; `fallback` when it cannot be asked.
  std::function<bool(bool fallback)> startup_enabled;
  std::function<protocol::StatusReply(AppState& state)> status;
  std::function<protocol::UpdateCheckReply(AppState& state)> update_check;
};

// The registered AppState of the application, and keep_guard_for_process_life.
DispatchHost app_host(const framework::AppHandle& app);
// The real operations on the application.
DispatchOps app_ops(const framework::AppHandle& app);

// Holds the guard until the process ends: it is never destroyed, so never released.
void keep_guard_for_process_life(ops::UpdateGuard guard);

// A switch's outcome as the final reply (every err has code failed):
//   Unchanged                         ok `unchanged`
//   Done, ready                       ok `switched`
//   Done, not ready                   err "{switched}, but the dashboard did not become ready
//                                     within 60s; check the logs"
//   StopFailed e                      err "failed to stop the dashboard: {e}"
//   InstallFailed e, restarted        err "install failed: {e}; the previous version was restarted"
//   InstallFailed e, not restarted    err "install failed: {e}; the dashboard could not be restarted"
//   StartFailed e                     err "installed, but the dashboard failed to start: {e}"
protocol::Reply switch_reply(const ops::switch_::SwitchOutcome& outcome, std::string_view unchanged,
                             std::string_view switched);

// Runs the request (see above). Progress goes through `progress`.
DispatchResult dispatch(const DispatchHost& host, const DispatchOps& operations, const protocol::Request& request,
                        const ProgressSink& progress);
// dispatch with app_host and app_ops.
DispatchResult dispatch(const framework::AppHandle& app, const protocol::Request& request,
                        const ProgressSink& progress);

// The control server's dispatch for the application.
Dispatch app_dispatch(const framework::AppHandle& app);

}  // namespace control::server
