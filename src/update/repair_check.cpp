// The start-up check of the user's Python tree: probe the core tool, tell a broken tree
// from a broken environment, repair within the budget, probe again.
#include <optional>
#include <string>

#include "i18n/i18n.h"
#include "logging/log.h"
#include "platform/health/health.h"
#include "platform/paths.h"
#include "platform/process/live_groups.h"
#include "update/checker.h"
#include "update/install/notices.h"
#include "update/install/versions.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::update::repair_check";
}

namespace update {

namespace {

// A probe, check or repair that the application's exit ended says nothing about the
// tree: nothing is judged, repaired, counted or notified.
bool ended_by_exit(const util::Error& error, std::string_view what) {
  if (!platform::process::live_groups::ended_by_exit(error)) return false;
  LOG_INFO("The {} was ended by the exit; the Korvane install is left as it is", what);
  return true;
}

}  // namespace

// The probe has three outcomes: an error means it could not run, an empty optional means healthy,
// and a text says what is wrong. Only the text, or an error backed by an interpreter found
// unusable, leads towards a repair; otherwise the tree is left alone.
void UpdateChecker::repair_python_tree_if_broken(const framework::AppHandle& app) const {
  auto python = platform::get_python_path(app);
  if (!python) {
    LOG_WARN("Skipping Korvane health probe; no Python found: {:#}", python.error());
    return;
  }
  // The last-resort interpreter (the bare program name) is not a managed tree.
  if (python->parent_path().parent_path().empty()) {
    // A bare "python3" has the parent "" and so an empty grandparent, which ends the check here;
    // "/a/bin/python3" gives "/a" and passes.
    LOG_DEBUG("Skipping Korvane health probe; {} is not a managed tree", util::quoted(*python));
    return;
  }
  auto parent = platform::get_python_parent_dir(app);
  if (!parent) {
    LOG_WARN("Skipping Korvane health probe; no local data dir: {:#}", parent.error());
    return;
  }

  std::string broken;  // what the probe said
  auto probe = update::install::probe_korvane(*python);
  if (probe && !*probe) {
    LOG_DEBUG("Korvane health probe passed");
    // A healthy tree starts again with no repairs counted, so past ones do not use up the budget
    // of a later break.
    platform::health::clear_repair_count(*parent);
    return;
  }
  if (probe) {
    broken = **probe;
  } else {
    // Asked first, because a probe stopped by the exit also arrives as an error and could
    // otherwise be taken for a broken tree.
    if (ended_by_exit(probe.error(), "Korvane health probe")) return;
    // A probe that did not run leaves open whether the tree or its surroundings are at fault, so
    // the interpreter is checked on its own.
    auto usable = update::install::interpreter_usable(*python);
    if (!usable && ended_by_exit(usable.error(), "interpreter usability check")) return;
    if (!usable) {
      LOG_WARN(
          "Could not check whether the interpreter is usable ({}), so the tree is being left alone. The probe "
          "said: {:#}",
          usable.error(), probe.error());
      return;
    }
    if (*usable) {
      LOG_WARN(
          "Korvane health probe could not run, but the interpreter itself is fine, so this is the environment "
          "rather than a tree we can repair: {:#}",
          probe.error());
      return;
    }
    broken = fmt::format("the interpreter could not run the health probe: {:#}", probe.error());
  }

  if (!platform::health::may_repair_tree(*parent)) {
    LOG_WARN("Korvane install looks broken but the repair budget is spent, so it is being left alone. Probe said: {}",
             broken);
    update::install::notify_repair_needed(
        app, i18n::t_with("update.repair_incomplete", {{"hint", update::install::repair_hint(*parent, false)}}));
    return;
  }
  LOG_WARN("Korvane install is broken; repairing it. Probe said: {}", broken);

  if (auto repaired = repair_python_tree(app); !repaired) {
    if (ended_by_exit(repaired.error(), "Korvane repair")) return;
    LOG_WARN("Korvane repair failed: {:#}", repaired.error());
    // Read after the failed attempt, so the hint reflects the budget as it stands now.
    const bool retry = platform::health::repair_budget_left(*parent);
    // The notification takes the outermost message only; the log line above holds the whole chain.
    update::install::notify_repair_needed(
        app, i18n::t_with("update.repair_failed", {{"error", fmt::format("{}", repaired.error())},
                                                   {"hint", update::install::repair_hint(*parent, retry)}}));
    return;
  }

  // A repair that reports success is not taken as proof: the count is cleared only once the same
  // interpreter path passes a second probe.
  auto again = update::install::probe_korvane(*python);
  if (again && !*again) {
    LOG_INFO("Korvane install repaired");
    platform::health::clear_repair_count(*parent);
    return;
  }
  if (again) {
    LOG_WARN("Korvane install still broken after the repair: {}", **again);
  } else {
    if (ended_by_exit(again.error(), "Korvane health probe after the repair")) return;
    LOG_WARN("Could not re-check the Korvane install after the repair: {:#}", again.error());
  }
  // Both a tree still broken and a second probe that could not run end here, with the repair count
  // not cleared.
  update::install::notify_repair_incomplete(app, *parent);
}

}  // namespace update
