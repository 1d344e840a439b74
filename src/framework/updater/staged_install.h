// Putting an update in place: the archive is unpacked into a staging directory beside the
// installation and checked there, then swapped in for the installation.
//
// - Before the swap the staged tree is checked like the installation (its own marker),
//   its executable must be a regular executable file, and running it from the staging
//   directory (`check_args`, bounded) must succeed.
// - The swap happens only while the entry at the staging name is still the directory that
//   was unpacked and checked (its device and inode), and afterwards what sits at the
//   installation's name must be that directory, else the previous installation is put
//   back.
// - After the swap the installed executable is run again; when that fails the previous
//   installation is put back.
// Everything is done through descriptors of the installation's parent directory (openat,
// O_NOFOLLOW), so a link planted meanwhile cannot redirect the swap, and nothing outside
// that parent directory is written. The names beside the installation, and the clean-up
// of those an interrupted update left, are in leftovers.h.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/updater/archive_extract.h"
#include "framework/updater/install_target.h"
#include "util/error.h"

namespace framework::updater {

// Points where the crash tests stop the process (SIGKILL) to see what it leaves behind.
struct InstallHooks {
  // After the first entry has been unpacked into the staging directory.
  std::function<void()> during_unpack;
  // After the last checks before the swap, right before the staged tree is put in place.
  std::function<void()> before_swap;
  // After the new tree has been put in place, before the previous one is moved or removed.
  std::function<void()> after_swap;
};

class StagedInstall;

// Checks the target (check_install_target), removes what interrupted updates of dead
// processes left beside it, unpacks the archive into a new staging directory there and
// checks the staged tree. The installation is not touched; any failure removes the
// staging directory.
util::Result<StagedInstall> stage_archive(std::string_view archive, const InstallTarget& target,
                                          const ExtractLimits& limits = {}, const InstallHooks& hooks = {});

// Puts the staged tree in place of the installation: a directory is exchanged atomically
// (renameat2 RENAME_EXCHANGE; where the filesystem cannot exchange, two renames, the
// first undone when the second fails), a file is renamed over. Fails without a change when the installation or the
// staging directory is no longer what was checked; what sits at the installation's name
// after the swap is checked once more, and the previous installation is put back when it
// is not the staged tree. Then runs the installed executable (check_args); when that
// fails, the previous installation is put back. With `keep_previous` the previous
// installation stays beside the new one until the relaunch
// (restore_previous_installation); otherwise it is removed at once.
// The installation's name holds a whole tree, the old or the new, whatever fails; only
// when undoing a rename fails too is it left empty, and then nothing is removed and an
// ERROR says where both trees are.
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
// (the relaunch of the new version failed), the way commit_staged puts one back: an
// exchange, or two renames where the filesystem cannot exchange. True when it is back in
// place; otherwise the new one stays where it is (a kept tree that is gone, an exchange
// refused for another reason), and an ERROR says why and where each tree is.
bool restore_previous_installation();

namespace detail {

// Whether `name` in the directory `parent` is the previous installation kept for the
// relaunch (not a leftover, though named after this process).
bool is_kept_previous(const std::filesystem::path& parent, const std::string& name);

}  // namespace detail

}  // namespace framework::updater
