/*
 * Creates, checks and tightens directories by file type, owner and mode bits. Creation climbs
 * towards the root until an ancestor can be made or exists, then makes the rest on the way back
 * down; the check and the tightening examine the path itself and do not follow a link in its last
 * component.
 */
#include "util/private_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace util {

namespace fs = std::filesystem;

Status create_dirs_private(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail_errno(EEXIST);
  }
  fs::path parent = dir.parent_path();
  // Only a missing ancestor is worth climbing for; the root is its own parent, which ends the
  // recursion.
  if (err != ENOENT || parent.empty() || parent == dir) return fail_errno(err);
  if (auto made = create_dirs_private(parent); !made) return made;
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return fail_errno(errno);
}

bool is_private_dir(const fs::path& dir) {
  struct stat st;
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

Status restrict_dir(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return fail_errno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return fail("not a private directory");
  // The open descriptor pins one directory, so the comparison and the mode change below act on the
  // same one even if the path is renamed.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_errno(errno);
  struct Closer {
    int fd;
    ~Closer() { (void)::close(fd); }
  } closer{fd};
  // The directory opened must be the one inspected (not swapped for another meanwhile).
  struct stat opened;
  if (::fstat(fd, &opened) != 0) return fail_errno(errno);
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || opened.st_uid != ::geteuid())
    return fail("not a private directory");
  if (::fchmod(fd, 0700) != 0) return fail_errno(errno);
  return {};
}

}  // namespace util
