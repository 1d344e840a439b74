// Small file operations shared by every module: crash-safe whole-file replacement,
// numbered log rotation, directory creation and whole-file reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

// Process-wide counter that keeps the temporary names of atomic writes apart within
// this process. Starts at 0; every atomic write takes the next value.
extern std::atomic<uint64_t> TMP_COUNTER;

// Whether an atomic write waits for the disk. Unsynced suits files that only live as long
// as the process that wrote them: readers still see the old file or the whole new one,
// but a crash of the machine may leave either.
enum class Durability { Synced, Unsynced };

// Replaces the target's contents so that readers and a crash see either the old file or
// the complete new one. The data goes to ".{name}.{pid}.{counter}.tmp" in the target's
// directory (created 0600, exclusively, never through a link), is flushed to disk, and is
// renamed onto the target; then the directory is flushed (failures there are ignored).
// Unsynced leaves out both flushes. The new file never inherits the old file's mode or
// owner.
//
// Errors: "cannot atomically write to a path without a parent directory: {}",
// "path has no file name: {}", "failed writing temp file for {}",
// "failed renaming temp file into place for {}" (the target quoted), each over the
// I/O error where there is one.
Status atomic_write(const std::filesystem::path& target, std::string_view contents,
                    Durability durability = Durability::Synced);

// The temporary path an atomic write of `target` uses with counter value `counter`.
std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target, uint64_t counter);

// Shifts path.1 .. path.{keep-1} up by one (failures ignored) and moves the log itself to
// path.1. keep 0, or a log that does not exist, changes nothing. Only the final move can
// fail: "failed rotating log {} -> {}" (both quoted) over the I/O error.
Status rotate_log(const std::filesystem::path& path, unsigned keep);

// The path with "." and n appended to its file name: numbered("a/dashboard.log", 2) is
// "a/dashboard.log.2". A path without a file name gives a name of only "." and n.
std::filesystem::path numbered(const std::filesystem::path& path, unsigned n);

// Renames from onto to, deleting an existing destination first (a failed delete is
// ignored). The error is the rename's I/O error.
Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the directory and its missing ancestors with mode 0777 before the umask. An
// existing directory (or a link to one) is no error. The error is the I/O error.
Status create_dir_all(const std::filesystem::path& path);

// How `read_file` treats what it finds at the path.
struct ReadOptions {
  // More bytes than this is an error ("file is larger than {} bytes").
  std::size_t max_bytes = 64 * 1024 * 1024;
  // Whether a symbolic link as the last path component is followed. When not, a link
  // gives the I/O error "Too many levels of symbolic links (os error 40)".
  bool follow_links = true;
  // Whether a file owned by another user is refused ("file is not owned by this user").
  bool owner_only = false;
};

// Reads a whole regular file. The open never blocks (a FIFO or a device in place of the
// file is refused, not waited on): anything but a regular file is the error
// "not a regular file", a directory the I/O error "Is a directory (os error 21)".
// Other errors are the I/O error. Files under /proc count as regular files.
Result<std::string> read_file(const std::filesystem::path& path, const ReadOptions& options = {});

}  // namespace util
