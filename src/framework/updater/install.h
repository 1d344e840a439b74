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
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "framework/process_info.h"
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
  // Directory only: a relative path that must be a regular file in the unpacked tree
  // (the executable), so an archive of the wrong shape is never swapped in. Empty: no
  // such check.
  std::filesystem::path required_file;
};

struct ExtractLimits {
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
  std::uint64_t max_entries = 200000;
};

// Unpacks the archive into `dest`, an existing empty directory, by the rules above.
// Errors name the entry: "refusing archive entry \"../x\": ...".
util::Status extract_archive(std::string_view archive, const std::filesystem::path& dest,
                             const ExtractLimits& limits = {});

// Unpacks the archive into a new staging directory beside the target and replaces the
// target with it: a directory is exchanged atomically (renameat2 RENAME_EXCHANGE, with
// a two-rename fallback that puts the old tree back on failure) and the old tree is then
// removed; a file is renamed over. On any failure before the replacement the target is
// untouched and the staging directory is removed.
util::Status install_archive(std::string_view archive, const InstallTarget& target, const ExtractLimits& limits = {});

// The installation this process runs from:
// - `appimage` (the APPIMAGE variable) set to an absolute path: that file;
// - otherwise the directory that holds both the executable's directory and the resource
//   directory (`resource_dir_rel` from the executable's directory; "../share/korvane-desktop"
//   gives the parent of bin/), with the executable's path below it as the required file.
// Refuses a directory that is not the application's own: "/", a top-level directory,
// /usr/local, the home directory and ~/.local.
util::Result<InstallTarget> default_install_target(const ProcessInfo& process, std::string_view resource_dir_rel,
                                                   const char* appimage, const char* home);
// The same with build_config::RESOURCE_DIR_REL and the environment's APPIMAGE and HOME.
util::Result<InstallTarget> default_install_target(const ProcessInfo& process);

}  // namespace framework::updater
