/*
 * Answers questions about a Python tree by running its interpreter with a short program and
 * turning exit status and output into a result. Version and usability checks pass a one-line
 * program, while detection and dedupe go through `run_script` with the embedded maintenance script
 * and a mode word. Standard output carries the answer and standard error the diagnostics, which
 * end up in the error when the run fails. A run that could not be completed is kept apart from one
 * that exited non-zero, because callers decide differently on the two.
 */
#include "platform/python_env/probe.h"

#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "logging/log.h"
#include "platform/process/process.h"
#include "util/text.h"

// The maintenance script, embedded at build time from dist_info_maint.py.
namespace platform::python_env::embedded {
// Pairs of two texts; the second of a pair is the script source.
extern const std::span<const std::pair<std::string_view, std::string_view>> MAINTENANCE_SCRIPT_FILES;
}

namespace platform::python_env::probe {

namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::platform::python_env::probe";

namespace process = platform::process;

// The trimmed, lossily decoded standard output.
std::string output_text(const process::Output& output) {
  return std::string(util::trim(util::lossy_utf8(output.stdout_bytes)));
}

// The tail of standard error for logs and errors.
std::string stderr_tail(const process::Output& output) {
  return process::tail_for_log(util::lossy_utf8(output.stderr_bytes));
}

// A distribution name that can stand between single quotes in Python source as it is.
bool is_plain_package_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

// "-I" runs Python isolated, so PYTHON* variables and the user's site directory do not influence
// the script. Whatever follows the "-c" program is handed to it as arguments, which is how the
// mode arrives.
util::Result<process::Output> run_script(const std::filesystem::path& python, std::string_view mode,
                                         std::chrono::steady_clock::duration limit) {
  return process::run_python_capture_bounded(python, {"-I", "-c", std::string(maintenance_script()), std::string(mode)},
                                             limit);
}

}  // namespace

// The name is inserted unescaped, so a caller must have checked it first, as
// `read_package_version` does. A package that is not installed prints nothing and still exits with
// 0.
std::string version_one_liner(std::string_view package) {
  return fmt::format(
      "from importlib.metadata import version, PackageNotFoundError\n"
      "try: print(version('{}'))\n"
      "except PackageNotFoundError: pass",
      package);
}

std::string_view maintenance_script() {
  const auto& files = embedded::MAINTENANCE_SCRIPT_FILES;
  // The view points into the embedded data, so no copy is made. Without embedded files the script
  // is empty.
  return files.empty() ? std::string_view() : files.front().second;
}

util::Result<std::optional<std::string>> read_package_version(const std::filesystem::path& python,
                                                              std::string_view package,
                                                              std::chrono::steady_clock::duration limit) {
  // Checked before the name is formatted into the program text.
  if (!is_plain_package_name(package))
    return util::fail(fmt::format("not a plain package name: {}", util::quoted(package)));
  auto run = process::run_python_capture_bounded(python, {"-c", version_one_liner(package)}, limit);
  if (!run)
    return util::fail(std::move(run.error())
                          .context(fmt::format("Failed to run version probe for {} via {}", package,
                                               util::quoted(python))));
  // A missing package is caught inside the program, so a non-zero exit means that the lookup
  // itself broke.
  if (!run->status.success()) {
    return util::fail(util::Error(fmt::format("version probe for {} exited non-zero: {}", package, stderr_tail(*run)))
                          .context(fmt::format("version probe for {} via {}", package, util::quoted(python))));
  }
  std::string version = output_text(*run);
  // Success with no output is how the one-liner reports a package that is not installed.
  if (version.empty()) return std::nullopt;
  return version;
}

util::Result<bool> interpreter_is_usable(const std::filesystem::path& python,
                                         std::chrono::steady_clock::duration limit) {
  auto run = process::run_python_capture_bounded(python, {"-c", std::string(USABILITY_PROGRAM)}, limit);
  // The run completed, so its exit status is the answer: a failing import gives false, not an
  // error.
  if (run) return run->status.success();
  // An interpreter that does not exist is a definite no. Other errors, such as a time-out, leave
  // the question open and are passed on, and the refresh planning then assumes a usable
  // interpreter.
  if (process::is_not_found(run.error())) return false;
  return util::fail(std::move(run.error()));
}

util::Result<std::optional<std::string>> detect_vantor_version(const std::filesystem::path& python,
                                                               std::chrono::steady_clock::duration limit) {
  auto run = run_script(python, "detect", limit);
  if (!run) return util::fail(std::move(run.error()).context("Failed to run python"));
  // Taken before the status check because it serves both outcomes: the error text on failure, a
  // warning on success.
  std::string tail = stderr_tail(*run);
  if (!run->status.success()) return util::fail(fmt::format("vantor version detection failed: {}", tail));
  if (!tail.empty()) LOG_WARN("vantor version detection: {}", tail);
  std::string version = output_text(*run);
  // The script's "None" is treated like empty output, so that it is not handed on as a version
  // string.
  if (version.empty() || version == "None") return std::nullopt;
  return version;
}

util::Status dedupe_dist_info(const std::filesystem::path& python, bool all,
                              std::chrono::steady_clock::duration limit) {
  std::string_view mode = all ? "dedupe-all" : "dedupe";
  auto run = run_script(python, mode, limit);
  if (!run) return util::fail(std::move(run.error()).context("Failed to run dist-info dedup"));
  std::string tail = stderr_tail(*run);
  if (!run->status.success()) return util::fail(fmt::format("dist-info dedup ({}) exited non-zero: {}", mode, tail));
  if (!tail.empty()) LOG_WARN("dist-info dedup ({}): {}", mode, tail);
  std::string removed = output_text(*run);
  // The count is compared as text and not parsed; "0" or no output means there is nothing to log.
  if (!removed.empty() && removed != "0") LOG_INFO("Removed {} stale dist-info dir(s) ({})", removed, mode);
  return {};
}

}  // namespace platform::python_env::probe
