// What is installed in the user's Python tree: the core tool's version (asked of the
// tool itself), the backend package's version (read by the dist-info maintenance
// script), and the heal that removes stale dist-info directories when the backend's
// version is ambiguous, taken only under the operation guard.
//
// The plain functions block their thread (each runs a bounded Python child); code on
// the runtime calls them through the `_async` wrappers, which run them on a blocking
// thread and turn a task that threw or never ran into an error of their own wording.
// Every detection of either version that runs to its end, with the application state
// registered, is kept in AppState::known_versions (what a status reports while the exit
// refuses new probes).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "control/ops/guard.h"
#include "platform/python_env/probe.h"
#include "runtime/runtime.h"
#include "util/error.h"

namespace framework {
class AppHandle;
}

namespace update::install {

// How long the core tool may take to print its version.
inline constexpr std::chrono::seconds VERSION_QUERY_LIMIT{60};
// What the core tool prints before its version.
inline constexpr std::string_view VERSION_PREFIX = "Version: ";

// The texts of blocking tasks that threw or never ran.
inline constexpr std::string_view KORVANE_VERSION_TASK_FAILED = "korvane version detection task panicked or was cancelled";
inline constexpr std::string_view VANTOR_VERSION_TASK_FAILED = "vantor version detection task panicked or was cancelled";
inline constexpr std::string_view HEALTH_PROBE_TASK_FAILED = "Korvane health probe task panicked or was cancelled";
inline constexpr std::string_view USABILITY_TASK_FAILED = "the interpreter usability check panicked or was cancelled";

// Runs `fn` (returning a util::Result or util::Status) on a blocking thread and waits
// for it. When the call threw or could not run, the error is `failure_text` over the
// task's own failure.
template <class F>
auto run_blocking(std::string_view failure_text, F&& fn) -> std::invoke_result_t<std::decay_t<F>&> {
  auto joined = runtime::spawn_blocking(std::forward<F>(fn)).join();
  if (!joined) return util::fail(util::Error(joined.error().to_string()).context(std::string(failure_text)));
  return std::move(*joined);
}

// --- The core tool ------------------------------------------------------------------

// The installed version of `korvane`: the interpreter of platform::get_python_path runs
// "-m korvane version" (Python child environment, stdin from /dev/null) for at most 60 s.
// None when the tool ends with anything but exit code 0 (nothing is logged then).
// Errors: the interpreter's resolution error; "Failed to run korvane version" over the
// start error or over "timed out after 60s; partial stderr: {tail}".
// This is the settings' version query: pass it as it is to settings::Settings::load
// (one signature only, so the name converts to settings::VersionQuery).
util::Result<std::optional<std::string>> installed_korvane_version(const framework::AppHandle& app);

// The same query with a given interpreter and limit.
util::Result<std::optional<std::string>> query_korvane_version(
    const std::filesystem::path& python, std::chrono::steady_clock::duration limit = VERSION_QUERY_LIMIT);

// The version in the tool's output: trimmed, and "Version: " dropped when the text
// begins with exactly that. An empty output is an empty version.
std::string version_from_output(std::string_view stdout_text);

// --- The backend package --------------------------------------------------------------

// The installed version of `korvane-vantor` as the maintenance script reports it; none
// when it is not installed or the answer is ambiguous. Never heals. Errors: the
// interpreter's resolution error, or the script's error.
// (One signature only, so that it can be passed as a detector.)
util::Result<std::optional<std::string>> get_installed_vantor_version(const framework::AppHandle& app);

// The backend's version after a heal, if one was needed and allowed.
struct Detected {
  std::optional<std::string> version;  // none: still undetermined, or not installed
  bool operator==(const Detected&) const = default;
};
// The heal was needed, but another sequence holds the operation guard: nothing done.
struct Deferred {
  bool operator==(const Deferred&) const = default;
};
using HealOutcome = std::variant<Detected, Deferred>;

// The steps of a detection with heal.
struct HealSteps {
  // Resolves the interpreter and reads the backend's version.
  std::function<util::Result<std::optional<std::string>>()> detect;
  // Resolves the interpreter and removes the backend's stale dist-info ("dedupe").
  std::function<util::Status()> dedupe;
};

// Detects; when no version comes back, heals and detects once more. The heal runs:
// - without a permit or a log line when the caller holds the guard;
// - else, when `guard_flag` is given (the application state is registered), under a
//   guard taken with one try_acquire, released before the second detection; when the
//   guard is busy: INFO "deferring the dist-info heal: another update sequence is in
//   flight" and Deferred;
// - else after WARN "update guard state not managed; running the dist-info heal unguarded".
// A failed heal logs WARN "vantor dist-info heal failed: {}" and the second detection
// still decides. Detection errors are returned.
util::Result<HealOutcome> detect_with_heal(const HealSteps& steps, std::optional<control::ops::UpdateFlag> guard_flag,
                                           bool caller_holds_guard);

// detect_with_heal with the user tree's interpreter (resolved afresh for every step) and
// the guard flag of the registered application state, if any.
util::Result<HealOutcome> detect_vantor_version_with_heal(
    const framework::AppHandle& app, bool caller_holds_guard,
    std::chrono::steady_clock::duration limit = platform::python_env::probe::PROBE_LIMIT);

// --- On a blocking thread ----------------------------------------------------------

// installed_korvane_version; KORVANE_VERSION_TASK_FAILED when the task fails.
util::Result<std::optional<std::string>> installed_korvane_version_async(const framework::AppHandle& app);

// detect_vantor_version_with_heal, told whether the caller passed the guard it holds;
// VANTOR_VERSION_TASK_FAILED when the task fails.
util::Result<HealOutcome> detect_vantor_version_with_heal_async(const framework::AppHandle& app,
                                                                const control::ops::UpdateGuard* held_guard);

// platform::health::korvane_config_probe: none when the core tool is healthy, else the
// failure text; HEALTH_PROBE_TASK_FAILED when the task fails.
util::Result<std::optional<std::string>> probe_korvane(const std::filesystem::path& python);

// platform::python_env::probe::interpreter_is_usable, its error under the context
// "could not run the interpreter usability check"; USABILITY_TASK_FAILED when the task
// fails.
util::Result<bool> interpreter_usable(const std::filesystem::path& python);

}  // namespace update::install
