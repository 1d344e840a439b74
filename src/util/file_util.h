// Small file operations shared by every module: crash-safe whole-file replacement,
// numbered log rotation, directory creation and whole-file reads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "util/error.h"
#include "util/temp_name.h"
#include "util/unique_fd.h"

namespace util {

// Writes all of `data` to `fd` (a write interrupted by a signal is retried) and, when
// `sync`, flushes it to disk; 0, or the errno of the first failure.
int write_all(int fd, std::string_view data, bool sync = false);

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

// The temporary path an atomic write of `target` by this process uses with counter
// value `counter`: temp_name_for(its file name, this process's pid, counter) beside it.
std::filesystem::path atomic_write_temp_path(const std::filesystem::path& target, uint64_t counter);

// Shifts path.1 .. path.{keep-1} up by one (failures ignored) and moves the log itself to
// path.1. keep 0, or nothing at the path, changes nothing. Entries are moved as they are,
// never followed: a link (dangling or not) or a special file at the path goes aside like
// a log. Only the final move can fail: "failed rotating log {} -> {}" (both quoted) over
// the I/O error.
Status rotate_log(const std::filesystem::path& path, unsigned keep);

// The path with "." and n appended to its file name: numbered("a/dashboard.log", 2) is
// "a/dashboard.log.2". A path without a file name gives a name of only "." and n.
std::filesystem::path numbered(const std::filesystem::path& path, unsigned n);

// Renames from onto to, deleting an existing destination first (a link there is deleted,
// not followed; a failed delete is ignored). The error is the rename's I/O error.
Status rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates the directory and its missing ancestors with mode 0777 before the umask. An
// existing directory (or a link to one) is no error. The error is the I/O error.
Status create_dir_all(const std::filesystem::path& path);

// What a file of ours is opened for.
enum class FileAccess {
  Read,
  Append,    // writes go to the end
  Truncate,  // for writing, emptied once it has proved to be ours
};

// How `open_regular_file` treats what it finds at the path.
struct RegularFileOptions {
  // Whether a symbolic link as the last path component is followed. When the file may be
  // created (create_mode set) a link is never followed, whatever this says.
  bool follow_links = false;
  // Whether a file owned by another user (another effective uid) is refused.
  bool owner_only = true;
  // Created with this mode (before the umask) when nothing stands at the path.
  std::optional<mode_t> create_mode;
  // Only a file this open creates will do: anything already there fails with EEXIST.
  bool exclusive = false;
};

// Opens "our regular file": the open never blocks or has side effects on what stands at
// the path (a FIFO, a device or a socket is refused, not waited on), and the descriptor
// is handed out only once it is known to be a regular file (and ours, with owner_only)
// that, when opened for writing, has no second name. The descriptor is close-on-exec and
// blocking. Errors:
//   a link that is not followed      the I/O error ELOOP "Too many levels of symbolic links (os error 40)"
//   a directory                      the I/O error EISDIR "Is a directory (os error 21)"
//   any other entry but a file       "not a regular file" (kind ENOTSUP)
//   a file of another user           "file is not owned by this user" (kind EPERM)
//   a file with a second name,       "file has a second name (a hard link)" (kind EMLINK)
//   opened to write (Append or Truncate; reading through a second name writes nothing)
// Other errors are the I/O error.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, FileAccess access,
                                   const RegularFileOptions& options = {});
// The same for `name` relative to the open directory `dir_fd` (or AT_FDCWD).
Result<UniqueFd> open_regular_file_at(int dir_fd, const std::filesystem::path& name, FileAccess access,
                                      const RegularFileOptions& options = {});

// Whether the error is one of open_regular_file's refusals of what stands at the path (a
// link not followed, a directory, another kind of entry, a file of another user, a file
// with a second name where it writes), as opposed to a failure to reach it.
bool is_refused_entry(const Error& error);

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

// Reads what is left of the open file `fd` to its end, at most `max_bytes` (more is the
// error "file is larger than {} bytes", of the kind EFBIG, also for files that report no
// size, as under /proc, or that grow while read). Other errors are the I/O error.
Result<std::string> read_all(int fd, std::size_t max_bytes);

// Reads a whole regular file. The open never blocks (a FIFO or a device in place of the
// file is refused, not waited on): anything but a regular file is the error
// "not a regular file", a directory the I/O error "Is a directory (os error 21)".
// Other errors are the I/O error. Files under /proc count as regular files.
Result<std::string> read_file(const std::filesystem::path& path, const ReadOptions& options = {});

}  // namespace util
