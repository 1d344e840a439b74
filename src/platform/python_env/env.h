// The user's private Python tree: a copy of the bundled tree in the Python parent
// directory, from which every Python child runs and into which pip installs upgrades.
//
//   <parent>/python                            the user tree
//   <parent>/python/bin/python3                its interpreter
//   <parent>/python/.korvane-desktop-version   the application version it was copied for
//   <parent>/python/.refresh-defer-count       start-ups that put a refresh off
//
// `ensure_user_python` keeps the tree current: it re-copies it when the application's
// version changed, when the interpreter is missing, or on a repair, and afterwards
// reinstalls (pinned) the versions of `korvane` and `korvane-vantor` the user had when
// they are newer than the bundled ones. When those versions cannot be read at start-up
// while the interpreter still works, the refresh is put off up to three times rather
// than risk a downgrade.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pip/pip.h"
#include "platform/python_env/probe.h"
#include "util/error.h"

namespace framework {
class AppHandle;
}

namespace platform::python_env {

// The application version the marker holds (equal to build_config::VERSION).
inline constexpr std::string_view APP_VERSION = "1.1.3";
inline constexpr const char* USER_TREE_DIR = "python";
inline constexpr const char* VERSION_MARKER = ".korvane-desktop-version";
inline constexpr const char* DEFER_COUNTER = ".refresh-defer-count";
// Start-ups that may put the refresh off before it goes ahead anyway.
inline constexpr std::uint32_t MAX_DEFERS = 3;

inline constexpr std::string_view CORE_PACKAGE = "korvane";
inline constexpr std::string_view BACKEND_PACKAGE = "korvane-vantor";

// Why the tree is being ensured; the names appear in log lines.
enum class RefreshReason { Startup, ClassicMigration, Repair };

// "Startup", "ClassicMigration", "Repair".
std::string_view reason_name(RefreshReason reason);

// The user's versions to reinstall after a refresh (none: nothing to restore).
struct PreservedVersions {
  std::optional<std::string> korvane;
  std::optional<std::string> korvane_vantor;
  bool operator==(const PreservedVersions&) const = default;
};

// The time limits of the Python runs a refresh makes.
struct Limits {
  std::chrono::steady_clock::duration probe = probe::PROBE_LIMIT;    // version reads, usability, dedupe
  std::chrono::steady_clock::duration pip = pip::PIP_INSTALL_LIMIT;  // each pinned reinstall
};

// Makes the user tree current (see the file comment). Blocking: a refresh copies the
// tree and may run the maintenance script and two pinned pip installs. Errors: the
// Python parent or resource directory cannot be resolved; "Bundled Python not found at
// {}"; "Failed to remove stale user Python directory"; the copy's errors (the partial
// copy stays, without a marker); "Failed to write Python version marker"; the error of
// a version read or usability check that the application's exit ended
// (process::live_groups::ended_by_exit): the tree is then left as it is.
util::Status ensure_user_python(const framework::AppHandle& app, RefreshReason reason);
util::Status ensure_user_python(const framework::AppHandle& app, RefreshReason reason, const Limits& limits);

// Reinstalls each preserved version that is newer than the one in the fresh tree,
// `korvane` first, then `korvane-vantor`. `python` is the user tree's interpreter (pip
// installs into nothing else). Every failure is logged; the fresh version then stays.
void restore_preserved_versions(const std::filesystem::path& python, const PreservedVersions& preserved);
void restore_preserved_versions(const std::filesystem::path& python, const PreservedVersions& preserved,
                                const Limits& limits);

}  // namespace platform::python_env
