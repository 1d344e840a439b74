// The names an update gives what it puts beside the installation, and the clean-up of
// those that interrupted updates left behind.
//
// Staging directories are ".{name}.update-{pid}-{n}" and previous installations kept for
// a relaunch ".{name}.old-{pid}-{n}", beside the installation `name`, {pid} the process
// that made them. Those of a dead process are leftovers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/updater/install_target.h"

namespace framework::updater {

// The staging directories and previous installations that updates of processes no
// longer alive left beside the target; with `including_own_pid`, also those named after
// this process (an earlier image of it, before the relaunch's exec), except the previous
// installation kept for the relaunch. Never one of a live process, never anything but the
// names above, owned by this user. Names in the target's parent directory.
// None while the target is not a whole installation (missing, or a directory without its
// marker or its executable): one of them may then be the only one left, so each is kept,
// with a WARN saying where it is.
std::vector<std::string> find_leftovers(const InstallTarget& target, bool including_own_pid);
// Removes those leftovers (a WARN for one that cannot be removed).
void remove_leftovers(const InstallTarget& target, const std::vector<std::string>& names);
// find_leftovers, then remove them.
void remove_leftovers(const InstallTarget& target, bool including_own_pid);

namespace detail {

// A new name beside the installation `name`: `kind` "update" for a staging directory,
// "old" for a previous installation.
std::string next_name(const std::string& name, std::string_view kind);

// find_leftovers for the target `name` in the open parent directory `parent`.
std::vector<std::string> leftovers_at(int parent_fd, const std::filesystem::path& parent, const std::string& name,
                                      const InstallTarget& target, bool including_own_pid);
// remove_leftovers in the open parent directory `parent`.
void remove_named_leftovers(int parent_fd, const std::filesystem::path& parent, const std::vector<std::string>& names);

}  // namespace detail

}  // namespace framework::updater
