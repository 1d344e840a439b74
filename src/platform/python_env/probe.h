// What is installed in a Python tree, learnt by running that tree's interpreter (never
// by reading the tree's files here): the version of one package, whether the
// interpreter works at all, the backend's highest installed version, and the removal of
// duplicate package metadata. The last two run the dist-info maintenance script that is
// compiled into the executable and passed on the command line; it is never written to
// disk.
//
// Every probe is a bounded run of at most 60 s (the limit is a parameter for tests)
// with the Python child environment and the fixed working directory; each blocks its
// calling thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace platform::python_env::probe {

inline constexpr std::chrono::seconds PROBE_LIMIT{60};

// The program text of the usability probe.
inline constexpr std::string_view USABILITY_PROGRAM = "import importlib.metadata";

// The version one-liner for a package: prints its installed version, or nothing when it
// is not installed.
std::string version_one_liner(std::string_view package);

// The dist-info maintenance script (modes "detect", "dedupe", "dedupe-all").
std::string_view maintenance_script();

// The installed version of a package, none when it is not installed. Runs "-c" and the
// one-liner (not isolated). Errors: a start error or time-out under the context "Failed
// to run version probe for {package} via {quoted interpreter}"; a failing exit as
// "version probe for {package} exited non-zero: {tail}" under the context "version probe
// for {package} via {quoted interpreter}". The name goes into Python source, so only
// plain distribution names (ASCII letters, digits, ".", "_", "-") are accepted.
util::Result<std::optional<std::string>> read_package_version(const std::filesystem::path& python,
                                                              std::string_view package,
                                                              std::chrono::steady_clock::duration limit = PROBE_LIMIT);

// Whether the interpreter runs "import importlib.metadata" successfully. A missing
// interpreter is simply unusable (false); any other start error and the time-out are
// returned as errors.
util::Result<bool> interpreter_is_usable(const std::filesystem::path& python,
                                         std::chrono::steady_clock::duration limit = PROBE_LIMIT);

// The highest installed version of korvane-vantor, none when it is not installed (or
// only as "None"). Errors: "Failed to run python" over the run's error; "vantor version
// detection failed: {tail}". What the script reports on standard error is logged at WARN.
util::Result<std::optional<std::string>> detect_vantor_version(const std::filesystem::path& python,
                                                               std::chrono::steady_clock::duration limit = PROBE_LIMIT);

// Removes duplicate dist-info directories: of the backend's two packages ("dedupe"), or
// of every installed distribution when `all` is set ("dedupe-all"). Errors: "Failed to
// run dist-info dedup" over the run's error; "dist-info dedup ({mode}) exited non-zero:
// {tail}". On success the script's report goes to WARN and a removal count other than 0
// to INFO "Removed {n} stale dist-info dir(s) ({mode})".
util::Status dedupe_dist_info(const std::filesystem::path& python, bool all,
                              std::chrono::steady_clock::duration limit = PROBE_LIMIT);

}  // namespace platform::python_env::probe
