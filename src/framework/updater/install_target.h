// What an update replaces (the installation this process runs from), and whether it may.
//
// The installation is replaced only when it is provably the application's own:
// - a directory must hold the install marker (install_marker.h) and nothing that the
//   marker does not name, and must not be a directory shared with other programs ("/", a
//   top-level directory, /usr/local, the home directory, ~/.local);
// - it must belong to this user (root may replace anything) and lie in a directory this
//   user may write;
// - that directory must be one in which no other account can rename entries
//   (platform::others_may_rename), or another account could put a tree of its own where
//   ours is about to be swapped in.
// scripts/appdir.py check refuses the same directories before an install, with the same
// reasons (tests/install/appdir_cases.json).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "framework/process_info.h"
#include "framework/updater/dir_fd.h"
#include "util/error.h"

namespace framework::updater {

struct InstallTarget {
  enum class Kind {
    // A directory that the archive's contents replace as a whole (the Linux
    // installation root: bin/ with the executable, share/ with the resources).
    Directory,
    // One file that the archive's single regular file replaces (an AppImage).
    File,
  };
  Kind kind = Kind::Directory;
  std::filesystem::path path;
  // Directory only: a relative path that must be a regular executable file in the
  // unpacked tree (the executable), so an archive of the wrong shape is never swapped in.
  // Empty: no such check.
  std::filesystem::path required_file;
  // Run the new executable (the required file, or a File target's file) with these
  // arguments, from the staging directory before the swap and from its place after it;
  // it must exit with status 0 within `check_timeout`. Empty: not run.
  std::vector<std::string> check_args = {};
  std::chrono::milliseconds check_timeout{60000};
};

// Whether the target may be replaced by an update, without changing anything: for a
// directory, the marker, no foreign entry, owned by this user, its parent writable; for a
// file, a regular file of this user in a writable directory; for both, a parent in which
// no other account can rename entries. The error names the directory and the reason,
// e.g. "\"/usr/local\" is not a directory of this application alone: it holds no
// \".korvane-desktop-install\" marker", or "cannot replace \"/srv/apps/korvane\": other
// users can rename what \"/srv/apps\" holds (writable by group 50, without the sticky
// bit)".
util::Status check_install_target(const InstallTarget& target);

// The installation this process runs from:
// - the AppImage it runs from (ProcessInfo::appimage): that file;
// - otherwise the directory that holds both the executable's directory and the resource
//   directory (`resource_dir_rel` from the executable's directory; "../share/korvane-desktop"
//   gives the parent of bin/), with the executable's path below it as the required file.
// Both are checked by running the new executable with "api version".
// Refuses a directory that is shared with other programs: "/", a top-level directory,
// /usr/local, the home directory and ~/.local.
util::Result<InstallTarget> default_install_target(const ProcessInfo& process, std::string_view resource_dir_rel,
                                                   const char* home);
// The same with build_config::RESOURCE_DIR_REL and the environment's HOME.
util::Result<InstallTarget> default_install_target(const ProcessInfo& process);

// A path as the kernel reads it, the one reading of the install and the update
// (scripts/appdir.py's real_path is the same): from the working directory when it is
// relative; "." and empty names (doubled and trailing slashes) mean nothing; each link is
// followed where it stands, so a ".." after a link goes up from the link's target; a name
// that does not exist is read as the directory the install makes there. Past 40 links
// (the kernel's limit) the rest is left as written.
std::filesystem::path real_path(const std::filesystem::path& path);

namespace detail {

// Whether this user may replace or remove an entry with this status: its own, or any
// when this user is root.
bool owned_by_us(const struct stat& st);

// The target's real path (links resolved), its parent directory opened, and its name there.
struct Located {
  std::filesystem::path real;
  Fd parent;
  std::string name;
};
util::Result<Located> locate(const InstallTarget& target);

// The checks of check_install_target on the target `name` in the open parent directory;
// gives the target's status (for the identity check before the swap).
util::Result<struct stat> check_target_at(const InstallTarget& target, const std::filesystem::path& real,
                                          int parent_fd, const std::string& name);

}  // namespace detail

}  // namespace framework::updater
