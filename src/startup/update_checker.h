// The background update checker: shortly after start and then once a day it looks for
// updates of the desktop application (the update feed), the core tool and the backend
// package (the package index). It installs nothing, shows no dialog and takes no
// operation guard: it logs and shows notifications whose last sentence says how to
// update (the tray menu, the command line, or the system package manager).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "app_update/app_update.h"
#include "framework/app_handle.h"
#include "framework/updater/updater.h"
#include "settings/enums.h"
#include "state/app_state.h"
#include "util/error.h"

namespace app_update {

// Makes the desktop application's updater (framework::updater::Updater::from_app).
using UpdaterFactory = std::function<util::Result<framework::updater::Updater>(const framework::AppHandle&)>;
// Which packaging tool this installation lacks to replace itself (self_update_blocked).
using BlockedProbe = std::function<std::optional<std::string_view>()>;

// The desktop phase of a background pass: checks the feed and, when an update is
// offered, shows the desktop-update notification. Returns whether the package checks of
// this pass should run: false only when the application can install the offered update
// itself; true on every error, with no update, when the update is blocked (then the
// notification points to the system package manager) and when the installation may not
// be replaced (then it says to install the new version by hand). Never fails.
bool check_and_notify(const framework::AppHandle& app, bool tray_ok);
// The same with the updater's making and the blocked and refusal probes given.
bool check_and_notify(const framework::AppHandle& app, bool tray_ok, const UpdaterFactory& make_updater,
                      const BlockedProbe& blocked, const RefusalProbe& refused);

}  // namespace app_update

namespace update {

class UpdateChecker;

// The core tool's background check on the release channel: notifies when the channel's
// version is newer than the installed one. The dev channel is skipped without a request.
void check_and_notify(const UpdateChecker& checker, const framework::AppHandle& app,
                      settings::ReleaseChannel channel, bool tray_ok);

// The backend package's background check on its line. The installed version is detected
// with the dist-info heal, unguarded: the heal takes the operation guard itself, or the
// check is skipped for this pass while another sequence holds it.
void check_and_notify_vantor(const UpdateChecker& checker, const framework::AppHandle& app,
                             settings::Backend backend, bool tray_ok);

}  // namespace update

namespace startup::tasks {

inline constexpr std::chrono::seconds UPDATE_CHECK_FIRST_DELAY{30};
inline constexpr std::chrono::hours UPDATE_CHECK_PERIOD{24};

struct UpdateCheckerOptions {
  // The wait before the first pass.
  std::chrono::steady_clock::duration first_delay = UPDATE_CHECK_FIRST_DELAY;
  // From the start of one pass to the start of the next (a fixed rate).
  std::chrono::steady_clock::duration period = UPDATE_CHECK_PERIOD;
  // None: framework::updater::Updater::from_app.
  app_update::UpdaterFactory make_updater;
  // None: app_update::self_update_blocked.
  app_update::BlockedProbe blocked;
  // None: app_update::self_update_refused.
  app_update::RefusalProbe refused;
};

// Spawns the background checker for the life of the application and returns at once.
// `tray_ok`: setup created the tray icon (hints name the tray menu, else the command line).
void spawn_update_checker(const framework::AppHandle& app, std::shared_ptr<AppState> state, bool tray_ok);
// The same with the schedule and the desktop pieces given; the stop source ends the task.
std::stop_source spawn_update_checker(const framework::AppHandle& app, std::shared_ptr<AppState> state,
                                      bool tray_ok, UpdateCheckerOptions options);

// One pass: the desktop phase, then (unless it says otherwise) the settings read once,
// the core tool and the backend.
void update_check_pass(const framework::AppHandle& app, const AppState& state, bool tray_ok,
                       const UpdateCheckerOptions& options);

}  // namespace startup::tasks
