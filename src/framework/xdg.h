// XDG locations the framework layer shares.
#pragma once

#include <filesystem>
#include <optional>

namespace framework {

// $XDG_RUNTIME_DIR when it is set, absolute, and a directory (not a link) owned by this
// user with no group or other permission bits; else nothing.
std::optional<std::filesystem::path> usable_runtime_dir();

}  // namespace framework
