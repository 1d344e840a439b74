// The search path: finding executables on PATH, and appending the Homebrew directories
// to this process's PATH so every child (the backend included) finds the tools users
// install there.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace platform::env_path {

// The Homebrew directories, in the order they are appended.
inline const std::vector<std::filesystem::path>& homebrew_dirs() {
  static const std::vector<std::filesystem::path> dirs = {"/opt/homebrew/bin", "/usr/local/bin"};
  return dirs;
}

// Whether the path names a file that, following links, is a regular file with at least
// one execute bit (owner, group or other).
bool is_executable_candidate(const std::filesystem::path& path);

// For each entry of PATH in order (empty entries skipped), for each name in order: the
// entry joined with the name when that is an executable candidate. Without PATH: none.
std::vector<std::filesystem::path> executables_in_path(std::span<const std::string> names);

// Whether executables_in_path finds the name.
bool executable_on_path(std::string_view name);

// Whether two paths name the same path component by component: a trailing or doubled
// separator and an inner "." do not matter.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Appends each of `dirs` that is an existing directory (following links) and not yet on
// PATH, re-reading PATH for each, and logs INFO "Appended Homebrew dir {} to PATH". A
// directory holding ":" cannot be added: the error "Failed to build PATH with Homebrew
// appended" is returned at once. Changes this process's environment: call it on the main
// thread before any other thread reads the environment or starts a child.
util::Status append_dirs_to_path(std::span<const std::filesystem::path> dirs);

// append_dirs_to_path(homebrew_dirs()).
util::Status ensure_homebrew_on_path();

}  // namespace platform::env_path
