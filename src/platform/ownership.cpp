#include "platform/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/text.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

// The owner and the write bits of one inode.
util::Status check_stat(const fs::path& path, const struct stat& st) {
  if (st.st_uid != ::geteuid())
    return util::fail(fmt::format("{} belongs to another user (uid {})", util::quoted(path), st.st_uid));
  const unsigned mode = st.st_mode & 07777;
  if (st.st_mode & S_IWOTH)
    return util::fail(fmt::format("{} is writable by other users (mode {:04o})", util::quoted(path), mode));
  if ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid())
    return util::fail(fmt::format("{} is writable by its group {}, which is not this user's group (mode {:04o})",
                                  util::quoted(path), st.st_gid, mode));
  return {};
}

util::Error cannot_inspect(const fs::path& path, int err) {
  return util::Error::from_errno(err).context(fmt::format("cannot inspect {}", util::quoted(path)));
}

// Checks the entry at `path`; `must_be_dir` asks for a directory (behind a link, too).
// Nothing at the path passes.
util::Status check_entry(const fs::path& path, bool must_be_dir) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return util::fail(cannot_inspect(path, errno));
  }
  if (S_ISLNK(st.st_mode)) {
    // The link's own mode means nothing; its owner and its target's do.
    if (st.st_uid != ::geteuid())
      return util::fail(fmt::format("{} belongs to another user (uid {})", util::quoted(path), st.st_uid));
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT && !must_be_dir) return {};
      if (errno == ENOENT) return util::fail(fmt::format("{} is not a directory", util::quoted(path)));
      return util::fail(cannot_inspect(path, errno));
    }
  }
  if (must_be_dir && !S_ISDIR(st.st_mode)) return util::fail(fmt::format("{} is not a directory", util::quoted(path)));
  return check_stat(path, st);
}

}  // namespace

util::Status check_ours(const fs::path& data_dir, std::span<const std::string_view> entries) {
  if (auto dir = check_entry(data_dir, true); !dir) return dir;
  for (std::string_view name : entries) {
    if (auto entry = check_entry(data_dir / name, false); !entry) return entry;
  }
  return {};
}

}  // namespace platform
