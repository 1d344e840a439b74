// The control channel's full update: the desktop application first, then the core tool
// `korvane`, then the backend package `korvane-vantor`, without any dialog. Each phase
// adds exactly one line to the report that the control server sends back, so a complete
// report has three lines and one ended by the desktop phase has one.
//
// The caller holds the operation guard for the whole run. Nothing here fails outward and
// nothing is logged here: the steps (stop, install, start, the desktop install) log their
// own failures.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_update/app_update.h"
#include "control/ops/guard.h"
#include "control/ops/sequences.h"
#include "control/protocol/records.h"
#include "control/update_check/update_check.h"
#include "framework/app_handle.h"
#include "framework/updater/updater.h"
#include "settings/enums.h"
#include "state/app_state.h"
#include "util/error.h"

namespace control::ops::full_update {

// The result of a full update.
struct UpdateReport {
  // One line per phase, in the order the phases ran.
  std::vector<std::string> lines;
  // Some phase failed.
  bool failed = false;
  // The desktop application was installed: the caller relaunches it.
  bool desktop_updated = false;

  void note(std::string line);
  void fail(std::string line);

  bool operator==(const UpdateReport&) const = default;
};

// The three names of a package phase.
struct PackageLabels {
  std::string_view step;     // progress step: "korvane" / "vantor"
  std::string_view name;     // report lines and the sequence's `what`: "korvane" / "vantor"
  std::string_view display;  // progress messages: "Korvane" / "vantor"
};

inline constexpr PackageLabels KORVANE_LABELS{"korvane", "korvane", "Korvane"};
inline constexpr PackageLabels VANTOR_LABELS{"vantor", "vantor", "vantor"};

// The target the progress and report lines show for "dev".
inline constexpr std::string_view DEV_TARGET_SHOWN = "the latest dev commit";

// The desktop installs the run uses.
struct DesktopSteps {
  // The framework's updater; default framework::updater::Updater::from_app.
  std::function<util::Result<framework::updater::Updater>(const framework::AppHandle&)> make_updater;
  // The install without dialogs; default app_update::apply_update_noninteractive.
  std::function<app_update::ApplyOutcome(const framework::AppHandle&, app_update::UpdateRecord,
                                         const app_update::Progress&)>
      apply;
};

// The desktop line of an attempted install; returns whether the package phases run:
//   Installed     "desktop app updated to {version}", desktop_updated        -> false
//   Blocked tool  "desktop app {version} is available; this install has no {tool}, update
//                 it through your system package manager"                   -> true
//   Failed e      "desktop app update to {version} failed: {e}", failed       -> false
//   Refused why   "desktop app {version} is available; this install cannot update
//                 itself: {why}"                                             -> true
bool record_desktop_outcome(UpdateReport& report, std::string_view version, const app_update::ApplyOutcome& outcome);

// The line of an attempted package update (`version` is the shown target):
//   Done                 "{name} updated to {version}"
//   StopFailed e         "{name} update failed: failed to stop the dashboard: {e}"
//   InstallFailed e      "{name} update failed: {e}", and when the backend did not start
//                        again "; additionally the dashboard failed to restart: {r}"
//   StartFailed e        "{name} update failed: updated, but the dashboard failed to start: {e}"
// Every line but Done's sets `failed`.
void record_outcome(UpdateReport& report, std::string_view name, std::string_view version,
                    const StopInstallStartOutcome& outcome);

// Installs `target` (a version, or "dev").
using TargetInstall = std::function<util::Status(std::string_view target)>;

// One package phase: a line for every action; an update runs stop -> install -> refresh
// -> start with progress (labels.step, "updating {display} {installed} to {shown}").
void run_package_phase(UpdateReport& report, const AppState& state, const Progress& progress,
                       const PackageLabels& labels, const update_check::InstallAction& action,
                       const TargetInstall& install, const RefreshStep& refresh);

// The core tool's phase on the release channel.
void update_korvane_package(const framework::AppHandle& app, const AppState& state, UpdateReport& report,
                            const Progress& progress, settings::ReleaseChannel channel);
// The backend package's phase on its line.
void update_vantor_package(const framework::AppHandle& app, const AppState& state, UpdateReport& report,
                           const Progress& progress, settings::Backend backend);

// The whole run. `guard` is the operation guard the caller holds (not read here).
UpdateReport run_full_update(const framework::AppHandle& app, const AppState& state, const UpdateGuard& guard,
                             const Progress& progress);
// The same with the desktop steps given (unset members take their defaults).
UpdateReport run_full_update(const framework::AppHandle& app, const AppState& state, const UpdateGuard& guard,
                             const Progress& progress, const DesktopSteps& desktop);

}  // namespace control::ops::full_update
