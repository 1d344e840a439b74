// The recursive tree copy behind a refresh of the user's Python tree.
//
// Directories are merged into, regular files get their contents and permission bits,
// symbolic links are recreated with the same link text (a relative link stays relative
// and is never followed). A destination entry of the wrong kind, and any destination
// link, is removed first. FIFOs, sockets and devices are refused: opening a FIFO would
// hang the copy. The first error ends the copy; whatever was copied stays.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace platform::python_env::copy {

// Why an existing entry at the place of a link to be created was not cleared away.
struct Blocked {
  enum class Kind {
    RemovalFailed,     // it was there and could not be removed
    InspectionFailed,  // whether anything was there could not be found out
  };
  Kind kind;
  util::Error error;

  static Blocked removal_failed(util::Error e) { return {Kind::RemovalFailed, std::move(e)}; }
  static Blocked inspection_failed(util::Error e) { return {Kind::InspectionFailed, std::move(e)}; }
};

// Copies the source tree into the destination (created with its parents, 0777 before
// the umask; an existing directory is merged into). Returns the first error.
util::Status copy_dir_recursive(const std::filesystem::path& source, const std::filesystem::path& destination);

// Removes what is at `path` unless it already fits: a real directory when a directory is
// wanted, a non-directory (not a link) when not. Any link is removed, never followed.
// Errors: "Failed to inspect existing entry at {}", "Failed to remove stale entry at {}
// before copying over it" (quoted path) over the I/O error.
util::Status clear_mismatched_dest(const std::filesystem::path& path, bool want_dir);

// Removes one entry by its type (taken without following links): a directory
// recursively; a link by unlink, else as an empty directory, else the unlink error;
// anything else by unlink. The error is the I/O error.
util::Status remove_entry(const std::filesystem::path& path, std::filesystem::file_type type);

// The context of a failed link creation (path quoted):
//   "Failed to create {kind} at {path}"
//   "...; the existing entry there could not be removed first: {error}"
//   "...; whether anything was already there could not be inspected first, so no removal
//    was attempted: {error}"
std::string link_context(std::string_view kind, const std::filesystem::path& path,
                         const std::optional<Blocked>& reason);

}  // namespace platform::python_env::copy
