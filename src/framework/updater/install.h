// Installing an update archive: unpacking it with libarchive into a staging directory
// beside the installation, then putting the new tree (or file) in place of the old one.
//
// Unpacking is strict. Accepted: tar (plain, gzip, bzip2, xz) and zip archives holding
// regular files, directories, symbolic links and hard links. Refused, failing the whole
// install before anything is replaced:
// - absolute entry names and names with a ".." component;
// - symbolic links that are absolute, that lead out of the staging directory (followed
//   through every link inside it), that point at nothing, or that loop;
// - hard links to anything but a regular file unpacked earlier from the same archive;
// - devices, FIFOs and sockets; a second entry of the same name (other than a directory);
// - more than `max_entries` entries or `max_bytes` unpacked bytes.
// Nothing is written through a link: every directory on the way is opened without
// following links. Modes keep the read and execute bits; the owner may always read and
// write (and enter directories); set-id, sticky and group/other write bits are dropped.
// Modification times are kept.
//
// The installation is replaced only when it is provably the application's own:
// - a directory must hold the install marker (INSTALL_MARKER), which only our install and
//   our updates write, and nothing that the marker does not name; it must belong to this
//   user and lie in a directory this user may write;
// - it must lie in a directory in which no other account can rename entries: one of
//   this user's (or root's), writable by nobody else but this user's primary group,
//   unless it has the sticky bit;
// - before the swap the staged tree is checked the same way (its own marker), its
//   executable must be a regular executable file, and running it from the staging
//   directory (`check_args`, bounded) must succeed;
// - the swap happens only while the entry at the staging name is still the directory that
//   was unpacked and checked (its device and inode), and afterwards what sits at the
//   installation's name must be that directory, else the previous installation is put
//   back;
// - after the swap the installed executable is run again; when that fails the previous
//   installation is put back.
// Everything is done through descriptors of the installation's parent directory (openat,
// O_NOFOLLOW), so a link planted meanwhile cannot redirect the swap, and nothing outside
// that parent directory is written. Staging directories are ".{name}.update-{pid}-{n}"
// and previous installations kept for a relaunch ".{name}.old-{pid}-{n}" beside the
// installation; those of a dead process are removed later (remove_leftovers).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/process_info.h"
#include "util/error.h"

namespace framework::updater {

// The install marker at the top of an installation directory. Its first line is
// INSTALL_MARKER_HEADER; then, one a line, the entries (relative paths) that the install
// put there: a directory named there is the application's as a whole. Lines that are
// empty or begin with "#" are comments. scripts/appdir.py writes it.
inline constexpr std::string_view INSTALL_MARKER = ".korvane-desktop-install";
inline constexpr std::string_view INSTALL_MARKER_HEADER = "korvane-desktop-install 1";
// The longest marker read.
inline constexpr std::size_t INSTALL_MARKER_MAX_BYTES = 65536;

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

struct ExtractLimits {
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
  std::uint64_t max_entries = 200000;
};

// Points where the crash tests stop the process (SIGKILL) to see what it leaves behind.
struct InstallHooks {
  // After the first entry has been unpacked into the staging directory.
  std::function<void()> during_unpack;
  // After the last checks before the swap, right before the staged tree is put in place.
  std::function<void()> before_swap;
  // After the new tree has been put in place, before the previous one is moved or removed.
  std::function<void()> after_swap;
};

// The entries of an install marker's text. Errors say what is wrong with it.
util::Result<std::vector<std::string>> parse_install_marker(std::string_view text);

// Unpacks the archive into `dest`, an existing empty directory, by the rules above.
// Errors name the entry: "refusing archive entry \"../x\": ...".
util::Status extract_archive(std::string_view archive, const std::filesystem::path& dest,
                             const ExtractLimits& limits = {});

// Whether the target may be replaced by an update, without changing anything: for a
// directory, the marker, no foreign entry, owned by this user, its parent writable; for a
// file, a regular file of this user in a writable directory; for both, a parent in which
// no other account can rename entries. The error names the directory and the reason,
// e.g. "\"/usr/local\" is not a directory of this application alone: it holds no
// \".korvane-desktop-install\" marker", or "cannot replace \"/srv/apps/korvane\": other
// users can rename what \"/srv/apps\" holds (writable by group 50, without the sticky
// bit)".
util::Status check_install_target(const InstallTarget& target);

class StagedInstall;

// Checks the target (check_install_target), removes what interrupted updates of dead
// processes left beside it, unpacks the archive into a new staging directory there and
// checks the staged tree. The installation is not touched; any failure removes the
// staging directory.
util::Result<StagedInstall> stage_archive(std::string_view archive, const InstallTarget& target,
                                          const ExtractLimits& limits = {}, const InstallHooks& hooks = {});

// Puts the staged tree in place of the installation: a directory is exchanged atomically
// (renameat2 RENAME_EXCHANGE, with a two-rename fallback that puts the old tree back on
// failure), a file is renamed over. Fails without a change when the installation or the
// staging directory is no longer what was checked; what sits at the installation's name
// after the swap is checked once more, and the previous installation is put back when it
// is not the staged tree. Then runs the installed executable (check_args); when that
// fails, the previous installation is put back. With `keep_previous` the previous
// installation stays beside the new one until the relaunch
// (restore_previous_installation); otherwise it is removed at once.
util::Status commit_staged(StagedInstall& staged, bool keep_previous = false, const InstallHooks& hooks = {});

// An unpacked and checked update, waiting beside the installation to be swapped in.
// Dropping it removes the staging directory.
class StagedInstall {
 public:
  StagedInstall(StagedInstall&&) noexcept;
  StagedInstall& operator=(StagedInstall&&) noexcept;
  StagedInstall(const StagedInstall&) = delete;
  StagedInstall& operator=(const StagedInstall&) = delete;
  ~StagedInstall();

  // The installation's real path (links resolved).
  const std::filesystem::path& installation() const;
  // The staging directory.
  std::filesystem::path staging() const;

 private:
  struct State;
  explicit StagedInstall(std::unique_ptr<State> state);
  friend util::Result<StagedInstall> stage_archive(std::string_view, const InstallTarget&, const ExtractLimits&,
                                                   const InstallHooks&);
  friend util::Status commit_staged(StagedInstall&, bool, const InstallHooks&);
  std::unique_ptr<State> state_;
};

// stage_archive, then commit_staged without keeping the previous installation.
util::Status install_archive(std::string_view archive, const InstallTarget& target, const ExtractLimits& limits = {},
                             const InstallHooks& hooks = {});

// Puts back the previous installation that the last commit_staged(keep_previous) kept
// (the relaunch of the new version failed). True when it is back in place.
bool restore_previous_installation();

// The staging directories and previous installations that updates of processes no
// longer alive left beside the target; with `including_own_pid`, also those named after
// this process (an earlier image of it, before the relaunch's exec), except the previous
// installation kept for the relaunch. Never one of a live process, never anything but the
// names above, owned by this user. Names in the target's parent directory.
std::vector<std::string> find_leftovers(const InstallTarget& target, bool including_own_pid);
// Removes those leftovers (a WARN for one that cannot be removed).
void remove_leftovers(const InstallTarget& target, const std::vector<std::string>& names);
// find_leftovers, then remove them.
void remove_leftovers(const InstallTarget& target, bool including_own_pid);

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

}  // namespace framework::updater
