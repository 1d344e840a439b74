/*
 * Judges from file status whether accounts other than this user and root can tamper with what the
 * program depends on. other_writers gathers the facts, and not_ours and others_may_rename turn
 * them into a reason text or nothing. check_ours applies not_ours to the data directory and its
 * entries on disk, following links, and stops at the first objection.
 */
#include "platform/ownership.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/text.h"

namespace platform {

namespace fs = std::filesystem;

Account Account::effective() { return {::geteuid(), ::getegid()}; }

// With gid 1000 for us, a root-owned inode of group 50 and mode 0775 yields only group 50. If its
// group were 1000, nothing would be set.
OtherWriters other_writers(const struct stat& st, Account us) {
  OtherWriters w;
  if (st.st_uid != us.uid && st.st_uid != 0) w.owner = st.st_uid;
  w.everyone = (st.st_mode & S_IWOTH) != 0;
  if ((st.st_mode & S_IWGRP) && st.st_gid != us.gid) w.group = st.st_gid;
  return w;
}

namespace {

std::string belongs_to_another(const fs::path& path, uid_t uid) {
  return fmt::format("{} belongs to another user (uid {})", util::quoted(path), uid);
}

}  // namespace

std::optional<std::string> not_ours(const fs::path& path, const struct stat& st, Account us) {
  // Not even root's: what we trust is what we made.
  if (st.st_uid != us.uid) return belongs_to_another(path, st.st_uid);
  const OtherWriters others = other_writers(st, us);
  // Drops the file type and keeps the permission, set-id and sticky bits, so 0100664 is shown as
  // 0664.
  const unsigned mode = st.st_mode & 07777;
  if (others.everyone) return fmt::format("{} is writable by other users (mode {:04o})", util::quoted(path), mode);
  if (others.group)
    return fmt::format("{} is writable by its group {}, which is not this user's group (mode {:04o})",
                       util::quoted(path), *others.group, mode);
  return std::nullopt;
}

std::optional<std::string> others_may_rename(const struct stat& dir, Account us) {
  const OtherWriters others = other_writers(dir, us);
  // This comes before the sticky test because a directory's owner may rename its entries even with
  // that bit set. A root-owned directory of mode 1777 passes both; with mode 0777 it is reported
  // as writable by all.
  if (others.owner) return fmt::format("it belongs to uid {}", *others.owner);
  // Only the owner of an entry, or of the directory, renames it here.
  if (dir.st_mode & S_ISVTX) return std::nullopt;
  if (others.everyone) return std::string("writable by all, without the sticky bit");
  if (others.group) return fmt::format("writable by group {}, without the sticky bit", *others.group);
  return std::nullopt;
}

namespace {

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
    if (st.st_uid != ::geteuid()) return util::fail(belongs_to_another(path, st.st_uid));
    // Overwrites st with the target's status, so the checks below judge what the link leads to.
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT && !must_be_dir) return {};
      if (errno == ENOENT) return util::fail(fmt::format("{} is not a directory", util::quoted(path)));
      return util::fail(cannot_inspect(path, errno));
    }
  }
  if (must_be_dir && !S_ISDIR(st.st_mode)) return util::fail(fmt::format("{} is not a directory", util::quoted(path)));
  if (auto why = not_ours(path, st)) return util::fail(std::move(*why));
  return {};
}

}  // namespace

util::Status check_ours(const fs::path& data_dir, std::span<const std::string_view> entries) {
  // The directory goes first, since whoever controls it can replace what it holds. If it does not
  // exist, neither do its entries, and they pass too.
  if (auto dir = check_entry(data_dir, true); !dir) return dir;
  for (std::string_view name : entries) {
    if (auto entry = check_entry(data_dir / name, false); !entry) return entry;
  }
  return {};
}

}  // namespace platform
