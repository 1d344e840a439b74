/*
 * Turns tray menu ids into actions. handle_menu_event matches the id and spawns a task for the
 * work that can take long; the restart and switch functions then take the shared operation guard,
 * run their sequence through the Actions table and report how it ended. A switch first asks the
 * user. The guard has to be taken before the current setting is read and kept until the closing
 * notice is gone, because update checks use the same flag.
 */
#include "tray/events.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "control/ops/startup/startup.h"
#include "dashboard/dashboard.h"
#include "dialog/dialog.h"
#include "i18n/i18n.h"
#include "logging/log.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::tray::events";

using control::ops::UpdateGuard;
using control::ops::switch_::SwitchOutcome;
using settings::Backend;
using settings::ReleaseChannel;
using tray::events::detail::Actions;

// The tray reports no progress: its outcome is shown once the sequence has ended.
const control::ops::Progress NO_PROGRESS = [](std::string_view, std::string_view) {};

// Takes the operation guard, or logs the action's busy line and gives nothing.
std::optional<UpdateGuard> try_guard(const AppState& state, std::string_view what) {
  // The flag is also the one check_for_updates takes, so a restart or switch started here and an
  // update check shut each other out. A click that finds it taken is dropped, not queued.
  auto guard = UpdateGuard::try_acquire(state.update_in_progress);
  if (!guard) LOG_INFO("Update/switch already in progress; ignoring {}", what);
  return guard;
}

// Keeps a guard until the process ends: nothing ever destroys the holder, so the flag
// stays taken through the exit.
void hold_until_exit(UpdateGuard guard) {
  // Made with new and not deleted: a plain static vector would be destroyed during exit and
  // release its guards while other threads may still be running. The mutex covers two calls at
  // once.
  static auto* mu = new std::mutex;
  static auto* held = new std::vector<UpdateGuard>;
  std::lock_guard lock(*mu);
  held->push_back(std::move(guard));
}

// A null item is skipped, so an Actions table without menu items still works.
void refresh(const tray::RadioItem* item, bool chosen) {
  if (item) item->refresh(chosen);
}

// Sets the three items from one value, so that a single mark remains: for Beta the calls pass
// false, true, false.
void mark_channel(const Actions& actions, ReleaseChannel chosen) {
  refresh(actions.channel_stable, chosen == ReleaseChannel::Stable);
  refresh(actions.channel_beta, chosen == ReleaseChannel::Beta);
  refresh(actions.channel_dev, chosen == ReleaseChannel::Dev);
}

void mark_backend(const Actions& actions, Backend chosen) {
  refresh(actions.backend_vantor_stable, chosen == Backend::VantorStable);
  refresh(actions.backend_vantor_beta, chosen == Backend::VantorBeta);
}

void open_folder(const framework::AppHandle& app, const std::filesystem::path& dir, std::string_view what) {
  if (auto opened = app.shell().open(dir.string()); !opened) LOG_ERROR("Failed to open {} folder: {}", what, opened.error());
}

// Runs an action on a detached task with its own copies of the handle and the state.
template <class F>
void spawn_action(const framework::AppHandle& app, std::string name, F fn) {
  // The stop token is ignored, so an action once started runs to its own end. The lambda is not
  // mutable, which means that fn must be callable as const.
  app.spawn(std::move(name), [fn = std::move(fn)](std::stop_token) { fn(); });
}

}  // namespace

namespace tray::events {

namespace detail {

Actions Actions::production() {
  Actions a;
  a.restart = [](const AppState& state, const UpdateGuard& guard, const control::ops::Progress& progress) {
    return control::ops::switch_::restart_daemon(state, guard, progress, /*wait=*/false);
  };
  a.switch_channel = [](const framework::AppHandle& app, AppState& state, const UpdateGuard& guard,
                        const control::ops::Progress& progress, ReleaseChannel channel) {
    return control::ops::switch_::switch_release_channel(app, state, guard, progress, channel);
  };
  a.switch_backend = [](const framework::AppHandle& app, AppState& state, const UpdateGuard& guard,
                        const control::ops::Progress& progress, Backend backend) {
    return control::ops::switch_::switch_backend(app, state, guard, progress, backend);
  };
  a.set_startup = [](const framework::AppHandle& app, AppState& state, bool enable) {
    return control::ops::startup::set_launch_at_startup(app, state, enable);
  };
  a.exit = [](const framework::AppHandle& app, int code) { app.exit(code); };
  a.check_updates = [](const framework::AppHandle& app, const std::shared_ptr<AppState>& state) {
    tray::events::check_for_updates(app, state);
  };
  // The table does not own these items. Its copies in the spawned tasks point to the same ones, so
  // the items must outlive those tasks.
  a.channel_stable = &CHANNEL_STABLE_ITEM;
  a.channel_beta = &CHANNEL_BETA_ITEM;
  a.channel_dev = &CHANNEL_DEV_ITEM;
  a.backend_vantor_stable = &BACKEND_VANTOR_STABLE_ITEM;
  a.backend_vantor_beta = &BACKEND_VANTOR_BETA_ITEM;
  return a;
}

// Takes no operation guard here, unlike a restart or a switch, and shows the user nothing about
// the result.
void set_startup(const framework::AppHandle& app, const std::shared_ptr<AppState>& state, bool enable,
                 const Actions& actions) {
  (void)actions.set_startup(app, *state, enable);
}

void restart_backend(const std::shared_ptr<AppState>& state, const Actions& actions) {
  auto guard = try_guard(*state, "restart");
  if (!guard) return;
  LOG_INFO("Restarting Korvane backend");
  // A failed restart is reported in the log alone; no dialog is opened.
  if (auto restarted = actions.restart(*state, *guard, NO_PROGRESS); !restarted)
    LOG_ERROR("Failed to restart daemon: {}", restarted.error());
}

void switch_channel(const framework::AppHandle& app, const std::shared_ptr<AppState>& state,
                    ReleaseChannel requested, const Actions& actions) {
  // Taken before the current channel is read, so that another switch under the guard cannot change
  // it between the comparison and the sequence.
  auto guard = try_guard(*state, "channel switch");
  if (!guard) return;
  // The read lock sits in a temporary and ends with this statement. A named guard would hold it
  // across the dialog and the sequence, and a settings write on this same thread would then
  // deadlock.
  const ReleaseChannel current = state->settings.read()->release_channel;
  if (requested == current) return;

  const auto old_name = settings::display_name(current);
  const auto new_name = settings::display_name(requested);
  std::string prompt = i18n::t_with("switch_channel.prompt", {{"old", old_name}, {"new", new_name}});
  if (requested == ReleaseChannel::Dev) prompt += "\n\n" + i18n::t("switch_channel.dev_warning");
  const bool accepted =
      dialog::confirm(app, i18n::t("switch_channel.title"), prompt, i18n::t("common.switch"), i18n::t("common.cancel"));
  if (!accepted) {
    // Puts the marks back to the channel still in force: declining Dev while on Stable passes
    // true, false, false.
    mark_channel(actions, current);
    return;
  }

  const SwitchOutcome outcome = actions.switch_channel(app, *state, *guard, NO_PROGRESS, requested);
  using Kind = dialog::Kind;
  // The branches exclude one another, so at most one notice is shown. An install failure with
  // ended_by_exit set gets no failure notice.
  if (outcome.done()) {
    dialog::notice(app, i18n::t("switch_channel.switched_title"),
                   i18n::t_with("switch_channel.switched", {{"channel", new_name}}), Kind::Info);
  } else if (const auto* f = outcome.stop_failed()) {
    dialog::notice(app, i18n::t("switch_channel.failed_title"),
                   i18n::t_with("errors.stop_dashboard_failed", {{"error", f->error}}), Kind::Error);
  } else if (const auto* f = outcome.install_failed(); f && !f->ended_by_exit) {
    // The same notice whether or not the previous version was started again.
    dialog::notice(app, i18n::t("switch_channel.failed_title"),
                   i18n::t_with("switch_channel.failed", {{"error", f->error}}), Kind::Error);
  } else if (const auto* f = outcome.start_failed()) {
    dialog::notice(app, i18n::t("switch_channel.partial_title"),
                   i18n::t_with("switch_channel.partial", {{"channel", new_name}, {"error", f->error}}),
                   Kind::Warning);
  }
  // The guard goes when this function returns, after the notice has been closed.
}

void switch_backend(const framework::AppHandle& app, const std::shared_ptr<AppState>& state, Backend requested,
                    const Actions& actions) {
  auto guard = try_guard(*state, "backend switch");
  if (!guard) return;
  // The same order as for the channel: guard, short read, comparison, prompt.
  const Backend current = state->settings.read()->backend;
  if (requested == current) return;

  const auto name = settings::display_name(requested);
  const bool accepted =
      dialog::confirm(app, i18n::t("switch_backend.title"), i18n::t_with("switch_backend.prompt", {{"backend", name}}),
                      i18n::t("common.switch"), i18n::t("common.cancel"));
  if (!accepted) {
    mark_backend(actions, current);
    return;
  }

  const SwitchOutcome outcome = actions.switch_backend(app, *state, *guard, NO_PROGRESS, requested);
  using Kind = dialog::Kind;
  // Success is shown as a notification and not as a dialog. A switch can be done while ready is
  // false, and the text then says so. If the notification cannot be shown, that is just logged, as
  // the switch itself has succeeded.
  if (const auto* done = outcome.done()) {
    const auto body = i18n::t_with(done->ready ? "switch_backend.ready" : "switch_backend.not_ready", {{"backend", name}});
    if (auto shown = app.notification().show(i18n::t("switch_backend.switched_title"), body); !shown)
      LOG_WARN("Failed to show backend-switch notification: {}", shown.error());
  } else if (const auto* f = outcome.stop_failed()) {
    dialog::notice(app, i18n::t("switch_backend.failed_title"),
                   i18n::t_with("errors.stop_backend_failed", {{"error", f->error}}), Kind::Error);
  } else if (const auto* f = outcome.install_failed(); f && !f->ended_by_exit) {
    dialog::notice(app, i18n::t("switch_backend.failed_title"),
                   i18n::t_with("switch_backend.install_failed", {{"error", f->error}}), Kind::Error);
  } else if (const auto* f = outcome.start_failed()) {
    dialog::notice(app, i18n::t("switch_backend.partial_title"),
                   i18n::t_with("switch_backend.partial", {{"backend", name}, {"error", f->error}}), Kind::Warning);
  }
}

void handle_menu_event(const framework::AppHandle& app, const std::shared_ptr<AppState>& state, const std::string& id,
                       const Actions& actions) {
  if (id == "quit") {
    // Quit needs the guard too, so it is ignored while an update or a switch is under way and does
    // not cut an install short.
    auto guard = try_guard(*state, "Quit");
    if (!guard) return;
    LOG_INFO("Quit requested");
    // Moved out before exit is called: left in the local, the guard would be released on return,
    // and another action could start while the process is ending.
    hold_until_exit(std::move(*guard));
    actions.exit(app, 0);
  } else if (id == "open_dashboard") {
    // The port is copied out, so the settings lock is free again before the dashboard is opened.
    const std::uint16_t port = state->settings.read()->port;
    dashboard::open_dashboard(app, port);
  } else if (id == "view_logs") {
    open_folder(app, state->daemon.logs_dir(), "logs");
  } else if (id == "open_config") {
    open_folder(app, state->daemon.config_dir(), "config");
  } else if (id == "check_updates") {
    // An empty check_updates is allowed and makes the menu item do nothing.
    if (actions.check_updates)
      spawn_action(app, "tray-check-updates", [app, state, run = actions.check_updates] { run(app, state); });
  } else if (id == "restart") {
    // Captured by value because the task can outlive this call, and the table that the public
    // handle_menu_event passes is a temporary.
    spawn_action(app, "tray-restart", [state, actions] { restart_backend(state, actions); });
  } else if (id == "startup_enable" || id == "startup_disable") {
    const bool enable = id == "startup_enable";
    spawn_action(app, "tray-startup", [app, state, actions, enable] { set_startup(app, state, enable, actions); });
  } else if (id == "channel_stable" || id == "channel_beta" || id == "channel_dev") {
    // The condition above admits three ids, so what is left for the last branch is channel_dev. An
    // id added there but not here would switch to Dev.
    const ReleaseChannel channel = id == "channel_stable" ? ReleaseChannel::Stable
                                   : id == "channel_beta" ? ReleaseChannel::Beta
                                                          : ReleaseChannel::Dev;
    spawn_action(app, "tray-channel",
                 [app, state, actions, channel] { switch_channel(app, state, channel, actions); });
  } else if (id == "backend_vantor_stable" || id == "backend_vantor_beta") {
    // In the same way, an id admitted above but not matched here would count as the beta backend.
    const Backend backend = id == "backend_vantor_stable" ? Backend::VantorStable : Backend::VantorBeta;
    spawn_action(app, "tray-backend",
                 [app, state, actions, backend] { switch_backend(app, state, backend, actions); });
  }
}

}  // namespace detail

// Builds a new table for each event. An id that matches no branch is ignored without a log line.
void handle_menu_event(const framework::AppHandle& app, const std::shared_ptr<AppState>& state,
                       const std::string& id) {
  detail::handle_menu_event(app, state, id, detail::Actions::production());
}

void set_startup(const framework::AppHandle& app, const std::shared_ptr<AppState>& state, bool enable) {
  detail::set_startup(app, state, enable, detail::Actions::production());
}

void restart_backend(const std::shared_ptr<AppState>& state) {
  detail::restart_backend(state, detail::Actions::production());
}

// Runs on the caller's thread and holds it through the prompt, the sequence and the notice; the
// menu gets to the same code on a spawned task.
void switch_channel(const framework::AppHandle& app, const std::shared_ptr<AppState>& state,
                    ReleaseChannel requested) {
  detail::switch_channel(app, state, requested, detail::Actions::production());
}

void switch_backend(const framework::AppHandle& app, const std::shared_ptr<AppState>& state, Backend requested) {
  detail::switch_backend(app, state, requested, detail::Actions::production());
}

}  // namespace tray::events
