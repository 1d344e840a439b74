// Directories that only this user may enter: the control socket's directory and the
// single-instance directory in the data directory.
#pragma once

#include <filesystem>

#include "util/error.h"

namespace util {

// Creates `dir` and its missing ancestors, each new one with mode 0700 (less the umask).
// An existing directory is accepted as it is. The error is the I/O error.
Status create_dirs_private(const std::filesystem::path& dir);

// Whether `dir` is a real directory (not a link) owned by this user with no group or
// other permission bits.
bool is_private_dir(const std::filesystem::path& dir);

// Sets `dir` to exactly 0700. It must be a real directory (not a link) owned by this
// user, else the error is "not a private directory"; other errors are the I/O error.
Status restrict_dir(const std::filesystem::path& dir);

}  // namespace util
