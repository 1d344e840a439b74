// Running pip with the interpreter of the user's private Python tree.
//
// pip only ever installs into the user tree: every entry point takes the
// `platform::PythonChoice` that `platform::resolve_python` made and refuses the bundled
// resources and the system interpreter. Commands run with the Python child environment
// plus PIP_USER=0 and PIP_REQUIRE_VIRTUALENV=0, without PIP_TARGET and PIP_PREFIX (any
// other pip setting of the user's, such as an index URL, still applies), with standard
// input from /dev/null and the fixed working directory of Python children, so a stray
// `pip.py` in some directory never runs instead of pip.
//
// Two ways to run: `run_pip` (no time limit, in a process group of its own that the exit
// stops, for the installs, upgrades and switches) and `pip_install_blocking` (one pinned
// requirement, at most 300 s, killed with its whole group at the limit).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "platform/process/process.h"
#include "util/error.h"

namespace platform::pip {

// How long a pinned install may take.
inline constexpr std::chrono::seconds PIP_INSTALL_LIMIT{300};
// What pip prints on standard output before it explains a dependency conflict.
inline constexpr std::string_view CONFLICT_MARKER = "The conflict is caused by:";
// The most of the conflict explanation a report keeps.
inline constexpr std::size_t CONFLICT_SECTION_BYTES = 4096;

// Applies the pip environment: the Python child environment, PIP_USER=0,
// PIP_REQUIRE_VIRTUALENV=0, PIP_TARGET and PIP_PREFIX removed.
void apply_pip_env(process::Command& command);

// Success for the user tree's interpreter; otherwise the refusal
// "Refusing to run pip with the bundled Python {quoted path}: packages are only installed
// into the user's private Python tree" (or "the system Python").
util::Status check_install_target(const PythonChoice& python);

// The interpreter with "-m", "pip", "install", the pip environment, the fixed working
// directory and standard input from /dev/null; the caller appends its options and
// requirements and hands it to `run_pip`. The error is the refusal of
// `check_install_target`.
util::Result<process::Command> pip_command(const PythonChoice& python);

// Runs a pip command on the calling thread until pip ends, with no time limit: standard
// input from /dev/null, both output streams captured, the fixed working directory, and
// a process group of its own, registered with the live groups while pip runs so that
// the exit can stop it (nothing here signals it otherwise); pip dies with this process
// (Command::die_with_app). Returns the output record, or the start or wait error
// unchanged, or the error of live_groups::ended_by_exit_error when the exit stopped pip
// (or kept it from starting); the exit status is the caller's to judge.
util::Result<process::Output> run_pip(process::Command command);

// Installs exactly `package==version` into the user tree, blocking for at most `limit`.
// Errors: the refusal of `check_install_target`; the start (or status query) error under
// the context "Failed to run pip install"; "pip install {requirement} timed out after
// {limit}; partial stderr: {tail}" (kind ETIMEDOUT); "pip install {requirement} failed:
// {report}" for any other exit than success.
util::Status pip_install_blocking(const PythonChoice& python, std::string_view package, std::string_view version,
                                  std::chrono::steady_clock::duration limit = PIP_INSTALL_LIMIT);

// The condensed report of a pip run for error texts: standard error without hint blocks,
// tailed to 4096 bytes; then, when standard output explains a dependency conflict, a line
// feed and that explanation (from the marker to the end, trimmed, at most 4096 bytes and
// a truncation note).
std::string pip_output_report(const process::Output& output);

// The lines of a text (split at line feeds, a carriage return before one dropped with
// it) without pip's hint blocks: a line beginning with "hint:" and the indented,
// non-blank lines that follow it.
std::vector<std::string> strip_pip_hint_lines(std::string_view text);

}  // namespace platform::pip
