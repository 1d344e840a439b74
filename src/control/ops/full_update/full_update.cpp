/*
 * Runs an update in up to three phases and gathers their results as lines in one UpdateReport,
 * which is passed by reference through the phases. The desktop phase comes first and decides
 * whether the others run at all. Each package phase asks for an InstallAction, and
 * run_package_phase turns that into a line or into a stop, install, refresh and start sequence
 * whose outcome record_outcome words. Errors become report lines with the failed flag set; they
 * are not returned to the caller separately.
 */
#include "control/ops/full_update/full_update.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "app_update/apply.h"
#include "tray/version.h"
#include "update/checker.h"
#include "update/install/install.h"

namespace control::ops::full_update {

namespace {

using update_check::InstallAction;

std::string_view shown_target(std::string_view target) {
  return target == update::install::DEV_TARGET ? DEV_TARGET_SHOWN : target;
}

// Runs the desktop phase; returns whether the package phases run.
bool desktop_phase(const framework::AppHandle& app, UpdateReport& report, const Progress& progress,
                   const DesktopSteps& steps) {
  control::ops::report(progress, "desktop", "checking for a desktop app update");
  auto updater = steps.make_updater ? steps.make_updater(app) : framework::updater::Updater::from_app(app);
  if (!updater) {
    report.fail(fmt::format("desktop updater not available: {}", updater.error()));
    // Without an updater no desktop install has been attempted, so the package phases still run,
    // with failed already set.
    return true;
  }
  auto found = updater->check();
  if (!found) {
    report.fail(fmt::format("desktop app update check failed: {}", found.error()));
    return true;
  }
  if (!*found) {
    report.note(fmt::format("desktop app {} is up to date", app.version()));
    return true;
  }
  // Copied before the record is moved into the install step, because the outcome line needs it
  // afterwards.
  const std::string version = (*found)->version;
  app_update::ApplyOutcome outcome =
      steps.apply ? steps.apply(app, std::move(**found), progress)
                  : app_update::apply_update_noninteractive(app, std::move(**found), progress);
  return record_desktop_outcome(report, version, outcome);
}

}  // namespace

void UpdateReport::note(std::string line) { lines.push_back(std::move(line)); }

void UpdateReport::fail(std::string line) {
  lines.push_back(std::move(line));
  // Stays set: a later phase that succeeds adds its note but does not clear it.
  failed = true;
}

bool record_desktop_outcome(UpdateReport& report, std::string_view version, const app_update::ApplyOutcome& outcome) {
  if (outcome.installed()) {
    report.note(fmt::format("desktop app updated to {}", version));
    report.desktop_updated = true;
    return false;
  }
  // Blocked and refused installs are notes, not failures: the run goes on and the failed flag
  // stays as it was.
  if (const auto* blocked = outcome.blocked()) {
    report.note(fmt::format(
        "desktop app {} is available; this install has no {}, update it through your system package manager", version,
        blocked->tool));
    return true;
  }
  if (const auto* refused = outcome.refused()) {
    report.note(fmt::format("desktop app {} is available; this install cannot update itself: {}", version,
                            refused->reason));
    return true;
  }
  // The three other outcomes have returned by now, so failed() is taken to be non-null. Unlike a
  // failed check, a failed install stops the run.
  report.fail(fmt::format("desktop app update to {} failed: {}", version, outcome.failed()->text));
  return false;
}

void record_outcome(UpdateReport& report, std::string_view name, std::string_view version,
                    const StopInstallStartOutcome& outcome) {
  if (outcome.done()) {
    report.note(fmt::format("{} updated to {}", name, version));
  } else if (const auto* f = outcome.stop_failed()) {
    report.fail(fmt::format("{} update failed: failed to stop the dashboard: {}", name, f->error));
  } else if (const auto* f = outcome.install_failed()) {
    // Both errors go into one line, which keeps the report at one line per phase.
    if (f->restart_error)
      report.fail(fmt::format("{} update failed: {}; additionally the dashboard failed to restart: {}", name, f->error,
                              *f->restart_error));
    else
      report.fail(fmt::format("{} update failed: {}", name, f->error));
  } else if (const auto* f = outcome.start_failed()) {
    report.fail(fmt::format("{} update failed: updated, but the dashboard failed to start: {}", name, f->error));
  }
}

void run_package_phase(UpdateReport& report, const AppState& state, const Progress& progress,
                       const PackageLabels& labels, const InstallAction& action, const TargetInstall& install,
                       const RefreshStep& refresh) {
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, InstallAction::UpToDate>) {
          report.note(fmt::format("{} {} is up to date", labels.name, a.installed));
        } else if constexpr (std::is_same_v<T, InstallAction::NotInstalled>) {
          report.note(fmt::format("{} is not installed; skipping", labels.name));
        } else if constexpr (std::is_same_v<T, InstallAction::DetectionFailed>) {
          report.fail(fmt::format("{} version detection failed: {}", labels.name, a.error));
        } else if constexpr (std::is_same_v<T, InstallAction::CheckFailed>) {
          report.fail(fmt::format("{} update check failed: {}", labels.name, a.error));
        } else {
          // A new alternative in InstallAction stops the build here instead of being handled as an
          // update.
          static_assert(std::is_same_v<T, InstallAction::Update>);
          // For a dev install of korvane the final line reads "korvane updated to the latest dev
          // commit", while a.target goes to the install step unchanged.
          const std::string_view shown = shown_target(a.target);
          control::ops::report(progress, labels.step,
                               fmt::format("updating {} {} to {}", labels.display, a.installed, shown));
          const std::string what = fmt::format("{} update", labels.name);
          // The lambda holds references to this local and to install, so both have to last until
          // stop_install_start returns.
          const std::string target = a.target;
          auto outcome = stop_install_start(
              state, what, [&install, &target] { return install(target); }, refresh);
          record_outcome(report, labels.name, shown, outcome);
        }
      },
      action.value);
}

void update_korvane_package(const framework::AppHandle& app, const AppState& state, UpdateReport& report,
                            const Progress& progress, settings::ReleaseChannel channel) {
  control::ops::report(progress, KORVANE_LABELS.step, "checking for an Korvane update");
  const auto status = update_check::korvane_update_available(app, state, channel);
  const auto action = update_check::korvane_install_action(status, channel);
  const auto checker = state.update_checker;
  run_package_phase(
      report, state, progress, KORVANE_LABELS, action,
      [&app, checker, channel](std::string_view target) { return checker->update_to(app, target, channel); },
      [&app] { tray::refresh_version_display_blocking(app); });
}

void update_vantor_package(const framework::AppHandle& app, const AppState& state, UpdateReport& report,
                           const Progress& progress, settings::Backend backend) {
  control::ops::report(progress, VANTOR_LABELS.step, "checking for a vantor update");
  const auto status = update_check::vantor_update_available(app, state, backend);
  const auto action = update_check::install_action(status);
  const auto checker = state.update_checker;
  // The install callable ignores its target: install_vantor goes by the backend alone, and the
  // version from the check serves only the progress and report text.
  run_package_phase(
      report, state, progress, VANTOR_LABELS, action,
      [&app, checker, backend](std::string_view) { return checker->install_vantor(app, backend); },
      [&app] { tray::refresh_vantor_version_display(app); });
}

UpdateReport run_full_update(const framework::AppHandle& app, const AppState& state, const UpdateGuard& guard,
                             const Progress& progress) {
  return run_full_update(app, state, guard, progress, DesktopSteps{});
}

UpdateReport run_full_update(const framework::AppHandle& app, const AppState& state, const UpdateGuard& guard,
                             const Progress& progress, const DesktopSteps& desktop) {
  (void)guard;  // held by the caller for the whole run
  UpdateReport report;
  // After an install of version 2.0 the report holds one line, desktop_updated is true, failed is
  // false and neither package has been checked.
  if (!desktop_phase(app, report, progress, desktop)) return report;

  settings::ReleaseChannel channel;
  settings::Backend backend;
  {
    // Read after the desktop phase, so a change made during it counts. Both values come from one
    // read, and s goes out of scope before the package phases, which can take long.
    auto s = state.settings.read();
    channel = s->release_channel;
    backend = s->backend;
  }
  update_korvane_package(app, state, report, progress, channel);
  // Runs whatever the korvane phase reported; a failure there stays in the report.
  update_vantor_package(app, state, report, progress, backend);
  return report;
}

}  // namespace control::ops::full_update
