// The tray menu's actions. The menu build registers handle_menu_event as the
// application-wide menu handler; the framework calls it on the main thread with the id
// of each activated item. Short actions run there at once; the long ones run as detached
// tasks, which await their dialogs and operations on their own thread.
//
// The guarded actions (quit, restart, the two switches, the update check) take the
// operation guard before anything else and keep it until their last dialog has been
// closed, so that every other guarded action and every mutating control request is
// refused as busy meanwhile. Quit never gives the guard back: it stays taken until the
// process ends.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_update/app_update.h"
#include "control/ops/guard.h"
#include "control/ops/sequences.h"
#include "control/ops/switch/switch.h"
#include "framework/app_handle.h"
#include "framework/updater/updater.h"
#include "settings/enums.h"
#include "state/app_state.h"
#include "tray/items.h"
#include "util/error.h"

namespace tray::events {

// Dispatches one menu id (compared as a whole; other ids are ignored):
//   quit                 guarded quit: INFO "Quit requested", exit 0, the guard kept
//   open_dashboard       the dashboard at the settings' port
//   view_logs            the backend's logs folder   (ERROR "Failed to open logs folder: {}")
//   open_config          the backend's config folder (ERROR "Failed to open config folder: {}")
//   check_updates        task: check_for_updates
//   restart              task: restart_backend
//   startup_enable/_disable                      task: set_startup
//   channel_stable/_beta/_dev                    task: switch_channel
//   backend_vantor_stable/_beta                  task: switch_backend
// Main thread; returns at once.
void handle_menu_event(const framework::AppHandle& app, const std::shared_ptr<AppState>& state, const std::string& id);

// The action tasks. Each blocks its calling task (never the main thread).

// Launch at login on or off (no operation guard; the operation re-labels the pair).
void set_startup(const framework::AppHandle& app, const std::shared_ptr<AppState>& state, bool enable);
// Guarded restart of the backend without a readiness wait; a failure is only logged:
// ERROR "Failed to restart daemon: {error}".
void restart_backend(const std::shared_ptr<AppState>& state);
// Guarded release-channel switch: confirmation, the switch, one notice by outcome.
void switch_channel(const framework::AppHandle& app, const std::shared_ptr<AppState>& state,
                    settings::ReleaseChannel requested);
// Guarded backend switch: confirmation, the switch, a notification (done) or a notice.
void switch_backend(const framework::AppHandle& app, const std::shared_ptr<AppState>& state,
                    settings::Backend requested);
// Guarded, interactive update check of the three components in turn, each update offered
// in a confirmation and installed only when accepted, every result shown in a notice:
//   1. the desktop application (the framework's updater): when the user accepted an
//      install, the action ends after it (a successful one relaunches the application);
//   2. the core tool on the saved release channel (a reinstall of "dev" offered on the dev
//      channel): when the backend could not be stopped for it, the action ends;
//   3. the backend package on the saved backend line; its failures are only logged.
// Busy guard: INFO "Update/switch already in progress; ignoring Check for Updates" and
// nothing shown. The guard is kept until the last dialog has been closed.
void check_for_updates(const framework::AppHandle& app, const std::shared_ptr<AppState>& state);

namespace detail {

// The pieces of the update check that tests replace. Unset members take the defaults.
struct UpdateCheckSteps {
  // The desktop application's updater; default framework::updater::Updater::from_app.
  std::function<util::Result<framework::updater::Updater>(const framework::AppHandle&)> make_updater;
  // Which packaging tool this installation lacks to replace itself; default
  // app_update::self_update_blocked.
  std::function<std::optional<std::string_view>()> blocked;
  // Why the updater may not replace this installation; default
  // app_update::self_update_refused.
  app_update::RefusalProbe refused;
  // The desktop install without dialogs; default app_update::apply_update_noninteractive
  // with app_update::no_progress.
  std::function<app_update::ApplyOutcome(const framework::AppHandle&, app_update::UpdateRecord)> install_desktop;
  // The relaunch after an installed desktop update; default platform::relaunch_for_update.
  std::function<void(const framework::AppHandle&)> relaunch;
};

void check_for_updates(const framework::AppHandle& app, const std::shared_ptr<AppState>& state,
                       const UpdateCheckSteps& steps);

// What the actions call; tests replace the operations and the radio items.
struct Actions {
  // The restart sequence, without a readiness wait.
  std::function<util::Result<bool>(const AppState&, const control::ops::UpdateGuard&, const control::ops::Progress&)>
      restart;
  std::function<control::ops::switch_::SwitchOutcome(const framework::AppHandle&, AppState&,
                                                     const control::ops::UpdateGuard&, const control::ops::Progress&,
                                                     settings::ReleaseChannel)>
      switch_channel;
  std::function<control::ops::switch_::SwitchOutcome(const framework::AppHandle&, AppState&,
                                                     const control::ops::UpdateGuard&, const control::ops::Progress&,
                                                     settings::Backend)>
      switch_backend;
  std::function<bool(const framework::AppHandle&, AppState&, bool)> set_startup;
  // The update check (check_for_updates); when unset, the menu item does nothing.
  std::function<void(const framework::AppHandle&, const std::shared_ptr<AppState>&)> check_updates;
  // Asks the framework to exit with the code.
  std::function<void(const framework::AppHandle&, int)> exit;
  // The radio items re-labelled after a cancelled confirmation; they must outlive every
  // task started with these actions.
  const RadioItem* channel_stable = nullptr;
  const RadioItem* channel_beta = nullptr;
  const RadioItem* channel_dev = nullptr;
  const RadioItem* backend_vantor_stable = nullptr;
  const RadioItem* backend_vantor_beta = nullptr;

  // The real operations and the process-wide radio items.
  static Actions production();
};

void handle_menu_event(const framework::AppHandle& app, const std::shared_ptr<AppState>& state, const std::string& id,
                       const Actions& actions);
void set_startup(const framework::AppHandle& app, const std::shared_ptr<AppState>& state, bool enable,
                 const Actions& actions);
void restart_backend(const std::shared_ptr<AppState>& state, const Actions& actions);
void switch_channel(const framework::AppHandle& app, const std::shared_ptr<AppState>& state,
                    settings::ReleaseChannel requested, const Actions& actions);
void switch_backend(const framework::AppHandle& app, const std::shared_ptr<AppState>& state,
                    settings::Backend requested, const Actions& actions);

}  // namespace detail
}  // namespace tray::events
