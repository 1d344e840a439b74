// pip installs of the two packages of the user tree, and their one recovery: when pip
// cannot uninstall the old version because its dist-info has lost the RECORD file, the
// tree is re-copied from the resources and the install is tried exactly once more.
//
// The installs themselves are methods of update::UpdateChecker (checker.h):
// install_vantor, update_to and repair_python_tree. Here are their parts:
//
//   backend             python -m pip install --upgrade [--pre] korvane-vantor[==V]
//   core tool, pinned   python -m pip install korvane==V
//   development branch  python -m pip install --force-reinstall <archive URL>
//
// pip runs with no time limit (platform::pip::run_pip) and only with the user tree's
// interpreter.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/process/process.h"
#include "util/error.h"

namespace update::install {

// What pip prints on standard error when a dist-info has no RECORD file: the error code
// and wording of newer pip, and the wording of older pip ("Cannot uninstall X, RECORD
// file not found.").
inline constexpr std::array<std::string_view, 3> RECORD_MARKERS = {
    "uninstall-no-record-file",
    "no RECORD file was found",
    "RECORD file not found",
};

// Whether pip's standard error names a missing RECORD file.
bool mentions_missing_record(std::string_view stderr_text);

// Success and failure texts of the three installs.
inline constexpr std::string_view VANTOR_SUCCESS = "korvane-vantor installed/upgraded successfully";
inline constexpr std::string_view VANTOR_FAILURE = "pip install korvane-vantor failed";
inline constexpr std::string_view KORVANE_SUCCESS = "Korvane updated successfully";
inline constexpr std::string_view KORVANE_FAILURE = "pip install failed";
inline constexpr std::string_view DEV_SUCCESS = "Korvane dev installed successfully from GitHub";
inline constexpr std::string_view DEV_FAILURE = "pip install from GitHub failed";

// The version text that asks update_to for the development branch.
inline constexpr std::string_view DEV_TARGET = "dev";

// One pip run: its output record, or the error when it could not be started or waited for.
using Attempt = std::function<util::Result<platform::process::Output>()>;
// The tree repair between the two attempts.
using Repair = std::function<util::Status()>;

// Runs the attempt:
// - an error is returned at once (no repair);
// - exit 0: INFO with the success text;
// - standard error (decoded lossily) names a missing RECORD: INFO "{failure}: missing
//   RECORD file; repairing the Python tree", the repair (its error under "Korvane repair
//   failed", no second attempt), then one more attempt: exit 0 logs INFO "{success} (after
//   repairing the Python tree)"; anything else fails with "{failure}: {report of the second
//   run}", markers or not;
// - otherwise: "{failure}: {report}" (platform::pip::pip_output_report).
util::Status install_with_record_recovery(const Attempt& attempt, const Repair& repair, std::string_view success_text,
                                          std::string_view failure_text);

// The backend's arguments after "install": "--upgrade", "--pre" when pre-releases are
// allowed, then "korvane-vantor==V" when pinned, else "korvane-vantor".
std::vector<std::string> vantor_install_args(bool allow_pre, const std::optional<std::string>& pinned);

// The three attempts. Each runs platform::pip::pip_command plus its arguments with
// platform::pip::run_pip. Errors: the refusal of anything but the user tree, unchanged;
// the start or wait error under "Failed to run pip install".
util::Result<platform::process::Output> run_vantor_install(const platform::PythonChoice& python, bool allow_pre,
                                                           const std::optional<std::string>& pinned);
util::Result<platform::process::Output> run_korvane_install(const platform::PythonChoice& python,
                                                            std::string_view version);
util::Result<platform::process::Output> run_dev_install(const platform::PythonChoice& python,
                                                        std::string_view archive_url);

}  // namespace update::install
