// The install marker: how an installation directory says it is the application's alone.
//
// It sits at the top of the installation directory (INSTALL_MARKER). Its first line is
// INSTALL_MARKER_HEADER; then, one a line, the entries (relative paths) that the install
// put there: a directory named there is the application's as a whole. Lines that are
// empty or begin with "#" are comments. scripts/appdir.py writes it; only our install and
// our updates do. A directory is a whole installation of ours when it holds a valid
// marker, as a regular file (not a link), and nothing that the marker neither names nor
// lies on the way to; tests/install/marker_cases.json holds the cases that the program and
// scripts/appdir.py must agree on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace framework::updater {

inline constexpr std::string_view INSTALL_MARKER = ".korvane-desktop-install";
inline constexpr std::string_view INSTALL_MARKER_HEADER = "korvane-desktop-install 1";
// The longest marker read.
inline constexpr std::size_t INSTALL_MARKER_MAX_BYTES = 65536;

// The entries of an install marker's text. Errors say what is wrong with it.
util::Result<std::vector<std::string>> parse_install_marker(std::string_view text);

namespace detail {

// Why the tree of the open directory is not a whole installation of ours: its marker
// (missing, unreadable, invalid, or not naming `required`, when given), or the first
// entry it does not name, e.g. "\"bin/other-tool\" was not put there by its install".
util::Status check_tree(int dir_fd, const std::filesystem::path& required);

}  // namespace detail

}  // namespace framework::updater
