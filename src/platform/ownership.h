// Whether the data directory is this user's own. Another account that can write where
// the data directory lives (a shared XDG_DATA_HOME, say) could otherwise make it first
// and have the program read its settings, run its Python tree and write through its
// links; so the program uses the directory only when it and what it trusts in it belong
// to us and nobody else can change them.
#pragma once

#include <array>
#include <filesystem>
#include <span>
#include <string_view>

#include "util/error.h"

namespace platform {

// The entries of the data directory the program trusts: what it runs (python/), reads
// (settings.json, backend.json), listens in (control/, instance/) and writes into (logs/).
inline constexpr std::array<std::string_view, 6> TRUSTED_ENTRIES{"control",  "instance",      "python",
                                                                 "logs",     "settings.json", "backend.json"};

// Checks the data directory and each of `entries` in it: each that exists must belong to
// this user (the effective uid) and be writable by nobody else: not by others, and by its
// group only when that is this user's own group (the effective gid), as under a umask of
// 002 with a group per user. A link must be ours and so must what it leads to (a dangling
// link is left to the code that meets it). The data directory must be a directory; one
// that does not exist passes. The error names the path:
//   "{path} belongs to another user (uid N)"
//   "{path} is writable by other users (mode 0NNN)"
//   "{path} is writable by its group N, which is not this user's group (mode 0NNN)"
//   "{path} is not a directory"
//   "cannot inspect {path}: {I/O error}"
// (paths quoted).
util::Status check_ours(const std::filesystem::path& data_dir,
                        std::span<const std::string_view> entries = TRUSTED_ENTRIES);

}  // namespace platform
