// The tray's Check for Updates: the desktop application, then the core tool, then the
// backend package, each with its own dialogs, all under the operation guard.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "app_update/app_update.h"
#include "app_update/apply.h"
#include "control/ops/guard.h"
#include "control/ops/sequences.h"
#include "dialog/dialog.h"
#include "framework/updater/updater.h"
#include "i18n/i18n.h"
#include "logging/log.h"
#include "platform/macos/integration.h"
#include "settings/enums.h"
#include "tray/events.h"
#include "tray/version.h"
#include "update/checker.h"
#include "update/install/install.h"
#include "update/install/versions.h"
#include "update/notify/notify.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::tray::events";

using control::ops::StopInstallStartOutcome;
using control::ops::UpdateGuard;
using dialog::Kind;
using settings::ReleaseChannel;
using tray::events::detail::UpdateCheckSteps;

// The what of stop_install_start for each package.
constexpr std::string_view KORVANE_WHAT = "Korvane update";
constexpr std::string_view VANTOR_WHAT = "vantor update";

// The steps with every unset member given its default.
UpdateCheckSteps with_defaults(UpdateCheckSteps steps) {
  // A step the caller set is kept and an empty one gets the real call, so UpdateCheckSteps{} runs
  // the real desktop phase, while steps with just relaunch set replace that one call.
  // desktop_phase relies on this and calls the five steps without testing them.
  if (!steps.make_updater)
    steps.make_updater = [](const framework::AppHandle& app) { return framework::updater::Updater::from_app(app); };
  if (!steps.blocked) steps.blocked = [] { return app_update::self_update_blocked(); };
  if (!steps.refused) steps.refused = app_update::self_update_refused;
  if (!steps.install_desktop)
    steps.install_desktop = [](const framework::AppHandle& app, app_update::UpdateRecord record) {
      return app_update::apply_update_noninteractive(app, std::move(record), app_update::no_progress);
    };
  if (!steps.relaunch) steps.relaunch = [](const framework::AppHandle& app) { platform::relaunch_for_update(app); };
  return steps;
}

// Used both before the prompt, when blocked names a tool, and after an install whose outcome is
// blocked, so the wording is the same at either point.
void show_package_manager_only(const framework::AppHandle& app, std::string_view version, std::string_view tool) {
  dialog::notice(app, i18n::t("app_update.available_title"),
                 i18n::t_with("app_update.package_manager_only", {{"new", version}, {"tool", tool}}), Kind::Info);
}

void show_cannot_replace(const framework::AppHandle& app, std::string_view version, std::string_view reason) {
  dialog::notice(app, i18n::t("app_update.available_title"),
                 i18n::t_with("app_update.cannot_update_itself", {{"new", version}, {"reason", reason}}), Kind::Info);
}

// The desktop application. Returns true when an install was attempted, which ends the
// action whatever its outcome.
bool desktop_phase(const framework::AppHandle& app, const UpdateCheckSteps& steps) {
  auto updater = steps.make_updater(app);
  // False here and in the checks below means that no install was tried, so check_for_updates goes
  // on to the core tool: a failed desktop check does not keep the user from the other two
  // packages.
  if (!updater) {
    LOG_WARN("Updater not available: {}", updater.error());
    app_update::show_error(app, i18n::t_with("app_update.updater_unavailable", {{"error", updater.error().message()}}));
    return false;
  }
  auto checked = updater->check();
  if (!checked) {
    LOG_WARN("Desktop update check failed: {}", checked.error());
    app_update::show_error(app, i18n::t_with("update.check_failed", {{"error", checked.error().message()}}));
    return false;
  }
  // A failed check was handled above; a check that succeeded without a record means the running
  // version is current.
  if (!*checked) {
    LOG_INFO("Desktop app is up to date ({})", app.version());
    return false;
  }
  app_update::UpdateRecord record = std::move(**checked);
  // Copied out because the record is moved into install_desktop below, while the notices after it
  // still need the version.
  const std::string version = record.version;
  LOG_INFO("Desktop update available: {} (current: {})", version, record.current_version);

  // Both obstacles are looked for before the prompt, so the user is not offered an update that
  // this install cannot take. If both apply, the package manager notice is the one shown.
  if (auto tool = steps.blocked()) {
    LOG_INFO("Not offering to install {}: this install has no `{}`", version, *tool);
    show_package_manager_only(app, version, *tool);
    return false;
  }
  if (auto reason = steps.refused(*updater)) {
    LOG_INFO("Not offering to install {}: {}", version, *reason);
    show_cannot_replace(app, version, *reason);
    return false;
  }
  const std::string prompt =
      app_update::format_update_prompt(record.current_version, version, record.notes.value_or(std::string()));
  if (!dialog::confirm(app, i18n::t("app_update.available_title"), prompt, i18n::t("common.update_now"),
                       i18n::t("common.later")))
    return false;

  // The install can still come back blocked or refused although the earlier checks passed, so both
  // cases are handled again. From here on the function returns true, even after a failure.
  const app_update::ApplyOutcome outcome = steps.install_desktop(app, std::move(record));
  if (const auto* failed = outcome.failed()) {
    app_update::show_error(app, i18n::t_with("app_update.update_failed", {{"error", failed->text}}));
  } else if (const auto* blocked = outcome.blocked()) {
    show_package_manager_only(app, version, blocked->tool);
  } else if (const auto* refused = outcome.refused()) {
    show_cannot_replace(app, version, refused->reason);
  } else {
    // With failed, blocked and refused ruled out, the install is done. The notice comes before the
    // relaunch so that the user can read it before the application restarts.
    dialog::notice(app, i18n::t("app_update.installed_title"),
                   i18n::t_with("app_update.installed_body", {{"version", version}}), Kind::Info);
    LOG_INFO("Relaunching to apply desktop update");
    steps.relaunch(app);
  }
  return true;
}

void check_failed_notice(const framework::AppHandle& app, std::string message) {
  dialog::notice(app, i18n::t("update.check_failed_title"), std::move(message), Kind::Error);
}

// The dev channel: a reinstall of the development branch, offered whatever is installed.
std::optional<std::string> dev_target(const framework::AppHandle& app) {
  // A failed detection shows as the unknown version; it is not worth a log line here.
  auto installed = update::install::installed_korvane_version_async(app);
  const std::string shown = installed && *installed ? **installed : i18n::t("version.unknown");
  if (dialog::confirm(app, i18n::t("update.dev_channel_title"),
                      i18n::t_with("update.dev_channel_prompt", {{"version", shown}}), i18n::t("common.update_now"),
                      i18n::t("common.cancel")))
    return std::string(update::install::DEV_TARGET);
  return std::nullopt;
}

// The version of the core tool the user chose to install, if any.
std::optional<std::string> korvane_target(const framework::AppHandle& app, const AppState& state,
                                          ReleaseChannel channel) {
  if (channel == ReleaseChannel::Dev) return dev_target(app);

  auto installed = update::install::installed_korvane_version_async(app);
  // Detection comes before the release check, so a missing or undetectable install ends here
  // without asking for the latest version. The four early returns from here on each show a notice,
  // unlike those of the backend package, which are logged.
  if (!installed) {
    LOG_WARN("Could not detect installed version: {}", installed.error());
    check_failed_notice(app, i18n::t_with("update.detect_failed", {{"error", installed.error().message()}}));
    return std::nullopt;
  }
  if (!*installed) {
    check_failed_notice(app, i18n::t("update.not_installed"));
    return std::nullopt;
  }
  auto latest = state.update_checker->check(channel);
  if (!latest) {
    LOG_WARN("Update check failed: {}", latest.error());
    check_failed_notice(app, i18n::t_with("update.check_failed", {{"error", latest.error().message()}}));
    return std::nullopt;
  }
  // A check can succeed and still know no version; without this test the dereference below would
  // read an empty optional.
  if (!*latest) {
    check_failed_notice(app, i18n::t("update.latest_unknown"));
    return std::nullopt;
  }
  return update::notify::prompt_if_newer(app, update::UpdateWording::korvane(channel),
                                         i18n::t("update.available_title"), std::move(**latest), **installed,
                                         /*show_up_to_date=*/true);
}

// The core tool. Returns false when the backend could not be stopped for its update,
// which ends the action.
bool korvane_phase(const framework::AppHandle& app, const AppState& state, ReleaseChannel channel) {
  const std::optional<std::string> target = korvane_target(app, state, channel);
  // No target covers a declined prompt, a tool that is up to date and a failed check alike.
  // Nothing has been stopped at this point, so the result is true and the backend package still
  // gets its turn.
  if (!target) return true;
  LOG_INFO("User requested update to version {}", *target);

  // Both lambdas capture by reference, the local target included, so they must have run by the
  // time this call returns. The outcome tells which step failed, and the branches below turn it
  // into a notice.
  const StopInstallStartOutcome outcome = control::ops::stop_install_start(
      state, KORVANE_WHAT, [&] { return state.update_checker->update_to(app, *target, channel); },
      [&] { tray::refresh_version_display_blocking(app); });
  if (outcome.done()) {
    LOG_INFO("Update completed successfully");
    // On the dev channel the target is the fixed DEV_TARGET and not a version number, so the
    // notice uses a text without a version.
    dialog::notice(app, i18n::t("update.update_complete_title"),
                   channel == ReleaseChannel::Dev ? i18n::t("update.korvane_updated_dev")
                                                  : i18n::t_with("update.korvane_updated", {{"version", *target}}),
                   Kind::Info);
  } else if (const auto* f = outcome.stop_failed()) {
    // A failed stop is the one outcome that returns false. The backend package is then skipped, as
    // its install goes through the same stop_install_start.
    dialog::notice(app, i18n::t("update.update_failed_title"),
                   i18n::t_with("errors.stop_dashboard_failed", {{"error", f->error}}), Kind::Error);
    return false;
  } else if (const auto* f = outcome.install_failed(); f && !f->ended_by_exit) {
    // Whether the backend came back is in the log; the notice is about the update.
    dialog::notice(app, i18n::t("update.update_failed_title"),
                   i18n::t_with("update.korvane_update_failed", {{"error", f->error}}), Kind::Error);
  } else if (const auto* f = outcome.start_failed()) {
    // The new version is installed but the backend did not start again, hence a warning and not an
    // error. An install failure with ended_by_exit set is kept out of the branch above and gets no
    // failure notice.
    dialog::notice(app, i18n::t("update.update_partial_title"),
                   i18n::t_with("update.korvane_partial", {{"version", *target}, {"error", f->error}}), Kind::Warning);
  }
  return true;
}

// The backend package. Its check failures are only logged.
void vantor_phase(const framework::AppHandle& app, const AppState& state, settings::Backend backend,
                  const UpdateGuard& guard) {
  // The guard held here lets the dist-info heal run without asking for it.
  auto detected = update::install::detect_vantor_version_with_heal_async(app, &guard);
  if (!detected) {
    LOG_WARN("Could not detect installed korvane-vantor version: {}", detected.error());
    return;
  }
  // Deferred is only given to callers that do not hold the guard; it cannot occur here.
  const auto* found = std::get_if<update::install::Detected>(&*detected);
  // The order matters: found is null when the variant holds something other than Detected, and
  // even a Detected may carry no version.
  if (!found || !found->version) {
    LOG_WARN("korvane-vantor is not installed");
    return;
  }
  auto latest = state.update_checker->check_vantor(backend);
  if (!latest) {
    LOG_WARN("Vantor update check failed: {}", latest.error());
    return;
  }
  // With show_up_to_date off, a current backend package adds no dialog of its own, whereas the
  // core tool asks for one.
  const std::optional<std::string> target =
      update::notify::prompt_if_newer(app, update::UpdateWording::vantor(), i18n::t("update.vantor_available_title"),
                                      std::move(*latest), *found->version, /*show_up_to_date=*/false);
  if (!target) return;
  LOG_INFO("User requested vantor update to version {}", *target);

  // The install takes what the line installs; the target only names it in the messages.
  const StopInstallStartOutcome outcome = control::ops::stop_install_start(
      state, VANTOR_WHAT, [&] { return state.update_checker->install_vantor(app, backend); },
      [&] { tray::refresh_vantor_version_display(app); });
  // The outcomes map to notices as they do for the core tool, but a failed stop needs no special
  // return value here, since no phase follows.
  if (outcome.done()) {
    LOG_INFO("Vantor updated successfully to {}", *target);
    dialog::notice(app, i18n::t("update.update_complete_title"),
                   i18n::t_with("update.vantor_updated", {{"version", *target}}), Kind::Info);
  } else if (const auto* f = outcome.stop_failed()) {
    dialog::notice(app, i18n::t("update.update_failed_title"),
                   i18n::t_with("errors.stop_backend_failed", {{"error", f->error}}), Kind::Error);
  } else if (const auto* f = outcome.install_failed(); f && !f->ended_by_exit) {
    dialog::notice(app, i18n::t("update.update_failed_title"),
                   i18n::t_with("update.vantor_update_failed", {{"error", f->error}}), Kind::Error);
  } else if (const auto* f = outcome.start_failed()) {
    dialog::notice(app, i18n::t("update.update_partial_title"),
                   i18n::t_with("update.vantor_partial", {{"version", *target}, {"error", f->error}}), Kind::Warning);
  }
}

}  // namespace

namespace tray::events {

namespace detail {

void check_for_updates(const framework::AppHandle& app, const std::shared_ptr<AppState>& state,
                       const UpdateCheckSteps& given) {
  // Held through all the phases and their dialogs. The tray's restart, switches and Quit use the
  // same flag, so a prompt left open here makes them ignore clicks until it is answered. A second
  // Check for Updates is likewise dropped and not queued.
  auto guard = UpdateGuard::try_acquire(state->update_in_progress);
  if (!guard) {
    LOG_INFO("Update/switch already in progress; ignoring Check for Updates");
    return;
  }
  const UpdateCheckSteps steps = with_defaults(given);
  if (desktop_phase(app, steps)) return;

  ReleaseChannel channel;
  settings::Backend backend;
  {
    // The block releases the read lock before the next phases, which show dialogs and run
    // installs; held that long, it would keep writers of the settings waiting. One lock for both
    // fields gives a channel and a backend from the same moment. Reading after the desktop phase
    // picks up a change made while its prompt was open.
    auto read = state->settings.read();
    channel = read->release_channel;
    backend = read->backend;
  }
  if (!korvane_phase(app, *state, channel)) return;
  vantor_phase(app, *state, backend, *guard);
  // The guard goes when this function returns, after the last dialog has been closed.
}

}  // namespace detail

// Empty steps, so with_defaults supplies the real calls. The action runs on the caller's thread,
// dialogs included; the menu handler therefore reaches it through a spawned task.
void check_for_updates(const framework::AppHandle& app, const std::shared_ptr<AppState>& state) {
  detail::check_for_updates(app, state, detail::UpdateCheckSteps{});
}

}  // namespace tray::events
