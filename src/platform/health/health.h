// The core tool's health probe and the small counter files behind the repair budget.
//
// A counter file holds the decimal text of an unsigned 32-bit number, written
// atomically; reading tolerates surrounding white space and one leading "+", and
// anything unreadable counts as 0. `.repair-count` in the Python parent directory (so it
// survives a re-copy of the tree) counts the repairs since the last passing probe; at
// most two are allowed.
//
// The probe lets the user tree's core tool validate a minimal configuration written into
// a fresh private directory (0700, the file created exclusively and never through a
// link) under the system's temporary directory.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/file_util.h"

namespace platform::health {

inline constexpr const char* REPAIR_COUNT_FILE = ".repair-count";
// Repairs allowed until a probe passes again.
inline constexpr std::uint32_t REPAIR_BUDGET = 2;

// The probe run's time limit.
inline constexpr std::chrono::seconds PROBE_TIMEOUT{60};
// Attempt numbers 0 .. PROBE_ATTEMPTS-1 of the probe directory's name.
inline constexpr unsigned PROBE_ATTEMPTS = 100;
// The configuration the core tool validates (54 bytes).
inline constexpr std::string_view PROBE_CONFIG =
    "korvane:\n"
    "  name: healthprobe\n"
    "esp32:\n"
    "  board: esp32dev\n";
inline constexpr const char* PROBE_CONFIG_NAME = "probe.yaml";

// How the small files of our own (the counters here, the Python tree's version marker)
// are read: only a regular file, never through a link, a few bytes at most. Anything
// else reads as unreadable.
inline constexpr util::ReadOptions SMALL_FILE_READ{.max_bytes = 4096, .follow_links = false};

// A counter's text as a number: white space trimmed, an optional "+", then only ASCII
// digits up to 4294967295; anything else is none.
std::optional<std::uint32_t> parse_counter(std::string_view text);

// The counter in the file; 0 when it is missing, unreadable (not a regular file, a
// link, too large) or unparsable.
std::uint32_t read_counter(const std::filesystem::path& path);

// Writes the value atomically. On failure logs WARN "Could not persist counter to {}: {}"
// (quoted path, the whole error chain) and returns false.
bool bump_counter(const std::filesystem::path& path, std::uint32_t value);

// Whether a repair may go ahead now; the repair is recorded at the same time. A counter
// that cannot be written denies the repair.
bool may_repair_tree(const std::filesystem::path& python_parent);

// Whether fewer than REPAIR_BUDGET repairs are recorded. Changes nothing.
bool repair_budget_left(const std::filesystem::path& python_parent);

// Resets the budget by deleting the counter. A missing file is fine; other failures log
// a WARN line.
void clear_repair_count(const std::filesystem::path& python_parent);

// TMPDIR when set and not empty (a relative one made absolute against the working
// directory), else /tmp. Always absolute.
std::filesystem::path system_temp_dir();

// Runs "<python> -I -m korvane config <dir>/probe.yaml" for at most `limit`. None means
// healthy; a text means the core tool rejected the configuration and carries its output
// (trimmed standard error, a line feed when both are present, trimmed standard output,
// shortened to the last 4096 bytes). Errors: the probe directory or file could not be
// made, or the run did not start or timed out ("Failed to run korvane config probe").
// The probe directory is removed on every way out.
util::Result<std::optional<std::string>> korvane_config_probe(
    const std::filesystem::path& python, std::chrono::steady_clock::duration limit = PROBE_TIMEOUT);

}  // namespace platform::health
