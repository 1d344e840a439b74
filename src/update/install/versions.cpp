/*
 * Finds the installed versions of the core tool and the backend, and heals the backend's dist-info
 * when its version cannot be read. An empty optional means that the query ran but gave no version,
 * while an error means that it could not be carried out; callers must keep the two apart.
 * Detections made through the application handle pass their result to remember, which stores it in
 * the shared application state. The heal takes the update guard unless the caller already holds
 * it, then detection runs once more. The wrappers at the end move the blocking work to another
 * thread and wait for it.
 */
#include "update/install/versions.h"

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "framework/app_handle.h"
#include "logging/log.h"
#include "platform/health/health.h"
#include "platform/paths.h"
#include "platform/process/bounded.h"
#include "platform/process/process.h"
#include "state/app_state.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::update::install";
}

namespace update::install {

namespace process = platform::process;
namespace probe = platform::python_env::probe;

std::string version_from_output(std::string_view stdout_text) {
  // Trimming comes first so that white space before the prefix cannot hide it: "\nVersion:
  // 1.2.3\n" becomes "Version: 1.2.3" and then "1.2.3". Text without the exact prefix is returned
  // whole.
  std::string_view text = util::trim(stdout_text);
  if (text.size() >= VERSION_PREFIX.size() && text.substr(0, VERSION_PREFIX.size()) == VERSION_PREFIX)
    text.remove_prefix(VERSION_PREFIX.size());
  return std::string(text);
}

util::Result<std::optional<std::string>> query_korvane_version(const std::filesystem::path& python,
                                                               std::chrono::steady_clock::duration limit) {
  constexpr std::string_view context = "Failed to run korvane version";
  process::Command command = process::python_command(python, {"-m", "korvane", "version"});
  command.set_stdin(process::Stdio::null()).set_stdout(process::Stdio::piped()).set_stderr(process::Stdio::piped());

  auto outcome = process::bounded::run_bounded(std::move(command), limit);
  if (!outcome) return util::fail(std::move(outcome.error()).context(std::string(context)));
  if (auto* timed_out = std::get_if<process::bounded::TimedOut>(&*outcome)) {
    // ETIMEDOUT is attached as the system error, so a timeout can be told from other failures
    // without reading the text.
    return util::fail(
        util::Error::with_os_error(process::timed_out_text(limit, util::lossy_utf8(timed_out->stderr_bytes)), ETIMEDOUT)
            .context(std::string(context)));
  }
  const auto& completed = std::get<process::bounded::Completed>(*outcome);
  // A tool that starts but fails counts as "no version", not as an error; its standard error is
  // dropped here.
  if (completed.status.code() != 0) return std::nullopt;
  return version_from_output(util::lossy_utf8(completed.stdout_bytes));
}

namespace {

// A detection that ran to its end is what the application knows from now on (what a
// status tells while the exit refuses new probes).
template <class Set>
void remember(const framework::AppHandle& app, const util::Result<std::optional<std::string>>& detected, Set set) {
  // An error leaves the version known before in place, whereas a completed detection that found
  // nothing overwrites it with none.
  if (!detected) return;
  if (auto state = app.try_state<AppState>()) (state->known_versions.*set)(*detected);
}

}  // namespace

util::Result<std::optional<std::string>> installed_korvane_version(const framework::AppHandle& app) {
  auto python = platform::get_python_path(app);
  if (!python) return util::fail(std::move(python.error()));
  auto version = query_korvane_version(*python);
  remember(app, version, &KnownVersions::set_korvane);
  return version;
}

util::Result<std::optional<std::string>> get_installed_vantor_version(const framework::AppHandle& app) {
  auto python = platform::get_python_path(app);
  if (!python) return util::fail(std::move(python.error()));
  auto version = probe::detect_vantor_version(*python);
  remember(app, version, &KnownVersions::set_vantor);
  return version;
}

// Takes its steps as callables, so the order of detect, guard, heal and detect again stands apart
// from real interpreters. The first detection needs no guard because only the heal changes the
// tree.
util::Result<HealOutcome> detect_with_heal(const HealSteps& steps, std::optional<control::ops::UpdateFlag> guard_flag,
                                           bool caller_holds_guard) {
  auto first = steps.detect();
  if (!first) return util::fail(std::move(first.error()));
  // The usual way out: a version was found, so neither the guard nor the heal is touched.
  if (*first) return HealOutcome(Detected{std::move(*first)});

  {
    // The permit is a guard of its own, so the flag is freed on every way out of this
    // block, an exception from the dedupe included, and before the second detection.
    std::optional<control::ops::UpdateGuard> permit;
    if (!caller_holds_guard) {
      if (guard_flag) {
        // One try without waiting: a busy guard means that another sequence may be changing the
        // same tree, and removing dist-info under it could break its install.
        permit = control::ops::UpdateGuard::try_acquire(std::move(*guard_flag));
        if (!permit) {
          LOG_INFO("deferring the dist-info heal: another update sequence is in flight");
          return HealOutcome(Deferred{});
        }
      } else {
        LOG_WARN("update guard state not managed; running the dist-info heal unguarded");
      }
    }
    if (auto healed = steps.dedupe(); !healed) LOG_WARN("vantor dist-info heal failed: {}", healed.error());
  }

  // This answer is final: if it is still empty, the caller gets Detected with no version, and no
  // further heal follows.
  auto second = steps.detect();
  if (!second) return util::fail(std::move(second.error()));
  return HealOutcome(Detected{std::move(*second)});
}

util::Result<HealOutcome> detect_vantor_version_with_heal(const framework::AppHandle& app, bool caller_holds_guard,
                                                          std::chrono::steady_clock::duration limit) {
  // The steps capture app by reference, which holds because detect_with_heal runs them before this
  // function returns.
  HealSteps steps;
  steps.detect = [&app, limit]() -> util::Result<std::optional<std::string>> {
    // The interpreter is resolved inside the step, so the second detection does not rely on a path
    // found before the heal.
    auto python = platform::get_python_path(app);
    if (!python) return util::fail(std::move(python.error()));
    auto version = probe::detect_vantor_version(*python, limit);
    // Both detections are remembered, so a version found after the heal replaces the empty result
    // of the first.
    remember(app, version, &KnownVersions::set_vantor);
    return version;
  };
  steps.dedupe = [&app, limit]() -> util::Status {
    auto python = platform::get_python_path(app);
    if (!python) return util::fail(std::move(python.error()));
    return probe::dedupe_dist_info(*python, /*all=*/false, limit);
  };

  std::optional<control::ops::UpdateFlag> flag;
  // With the guard already held, the flag is left empty and detect_with_heal does not try to take
  // it; a try would fail against the caller's own guard and end in Deferred.
  if (!caller_holds_guard) {
    if (auto state = app.try_state<AppState>()) flag = state->update_in_progress;
  }
  return detect_with_heal(steps, std::move(flag), caller_holds_guard);
}

util::Result<std::optional<std::string>> installed_korvane_version_async(const framework::AppHandle& app) {
  return run_blocking(KORVANE_VERSION_TASK_FAILED, [app] { return installed_korvane_version(app); });
}

util::Result<HealOutcome> detect_vantor_version_with_heal_async(const framework::AppHandle& app,
                                                                const control::ops::UpdateGuard* held_guard) {
  // Only the fact that a guard is held goes to the task, not the pointer. The guard stays with the
  // caller, who is blocked here until the heal is over.
  const bool holds = held_guard != nullptr;
  return run_blocking(VANTOR_VERSION_TASK_FAILED, [app, holds] { return detect_vantor_version_with_heal(app, holds); });
}

util::Result<std::optional<std::string>> probe_korvane(const std::filesystem::path& python) {
  return run_blocking(HEALTH_PROBE_TASK_FAILED, [python] { return platform::health::korvane_config_probe(python); });
}

util::Result<bool> interpreter_usable(const std::filesystem::path& python) {
  // Two failures stay distinct: the outer text says that the task itself broke, the inner context
  // that the check could not run. An interpreter found unusable is neither, but a plain false.
  return run_blocking(USABILITY_TASK_FAILED, [python]() -> util::Result<bool> {
    return util::with_context(probe::interpreter_is_usable(python), "could not run the interpreter usability check");
  });
}

}  // namespace update::install
