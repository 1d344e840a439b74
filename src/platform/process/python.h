// The Python children: the environment and working directory every interpreter run gets,
// a bounded interpreter run with captured output, and the 4096-byte tail that log lines
// and error texts show of a child's output.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/child.h"
#include "platform/process/command.h"
#include "util/error.h"

namespace platform::process {

// The working directory of every Python child. Runs without "-I" put the working
// directory on sys.path, so it must be one that nobody else can write into.
inline constexpr const char* PYTHON_CHILD_DIR = "/";

// Applies the Python child environment: PYTHONNOUSERSITE=1; PYTHONPATH, PYTHONHOME and
// PYTHONSTARTUP removed.
void apply_python_env(Command& command);

// A command running the interpreter with the arguments in order, the Python child
// environment and the fixed working directory. The standard streams are left at the
// Command defaults for the caller to set.
Command python_command(const std::filesystem::path& python, const std::vector<std::string>& args);

// Runs the interpreter with the arguments (Python child environment, stdin from
// /dev/null, both output streams captured) for at most `limit`. The start or status
// query error is returned unchanged; a time-out becomes the error
// "timed out after {}; partial stderr: {}". The exit status is the caller's to judge.
util::Result<Output> run_python_capture_bounded(const std::filesystem::path& python,
                                                const std::vector<std::string>& args,
                                                std::chrono::steady_clock::duration limit);

// The text of a run's time-out: "timed out after 60s; partial stderr: {tail}".
std::string timed_out_text(std::chrono::steady_clock::duration limit, std::string_view stderr_bytes);

// Output shortened for logs and error texts: trimmed; when longer than 4096 bytes,
// "...(truncated to last 4096 bytes)", a line feed and the last (at most) 4096 bytes,
// starting on a character boundary.
std::string tail_for_log(std::string_view text);

inline constexpr std::size_t TAIL_BYTES = 4096;

}  // namespace platform::process
