/*
 * Lists, removes and swaps directory entries relative to an open directory descriptor. Removal
 * recurses through open_dir_at and list_dir, so each level is reached from its parent's descriptor
 * and not by a path. A caller tries exchange_at first, hands its errno to exchange_unsupported,
 * and turns to replace_by_renames when that returns true.
 */
#include "framework/updater/dir_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "logging/log.h"
#include "util/text.h"

namespace framework::updater::detail {

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::framework::updater";
}  // namespace

namespace fs = std::filesystem;

util::Result<Fd> open_dir_at(int dir_fd, const std::string& name) {
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return util::fail(util::Error::last_os_error());
  return fd;
}

util::Result<std::vector<std::string>> list_dir(int dir_fd) {
  // fdopendir takes over the descriptor it is given and closedir closes it, so the listing opens
  // one of its own and the caller's dir_fd stays open.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::fail(util::Error::last_os_error());
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Taken before close, which may overwrite errno.
    util::Error e = util::Error::last_os_error();
    ::close(fd);
    return util::fail(std::move(e));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

util::Status remove_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? util::Status{} : util::fail(util::Error::last_os_error());
  if (S_ISDIR(st.st_mode)) {
    // A link put here since the fstatat makes this open fail, because of O_NOFOLLOW, and the
    // removal ends with that error.
    auto sub = open_dir_at(dir_fd, name);
    if (!sub) return util::fail(std::move(sub.error()));
    auto names = list_dir(sub->get());
    if (!names) return util::fail(std::move(names.error()));
    // rmdir needs an empty directory, so the children go first. The first failure ends the removal
    // and leaves the remaining entries in place.
    for (const auto& n : *names)
      if (auto r = remove_at(sub->get(), n); !r) return r;
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return util::fail(util::Error::last_os_error());
    return {};
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return util::fail(util::Error::last_os_error());
  return {};
}

void remove_quietly_at(int dir_fd, const std::string& name, const fs::path& shown) {
  if (auto st = remove_at(dir_fd, name); !st) LOG_WARN("Could not remove {}: {}", util::quoted(shown), st.error());
}

int exchange_at(int dir_fd, const std::string& a, const std::string& b) {
  return ::renameat2(dir_fd, a.c_str(), dir_fd, b.c_str(), RENAME_EXCHANGE);
}

bool exchange_unsupported(int err, const fs::path& dir) {
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP && err != ENOTSUP) return false;
  LOG_DEBUG_ONCE("The filesystem of {} cannot exchange two entries at once ({}); renaming one after the other",
                 util::quoted(dir), util::Error::from_errno(err));
  return true;
}

Renames replace_by_renames(int dir_fd, const std::string& name, const std::string& aside, const std::string& incoming) {
  Renames r;
  // With `app`, `old` and `new` as name, aside and incoming: `app` becomes `old`, then `new`
  // becomes `app`. Between the two renames nothing is at `app`.
  if (::renameat(dir_fd, name.c_str(), dir_fd, aside.c_str()) != 0) {
    r.outcome = Renames::Outcome::NotMovedAside;
    r.error = util::Error::last_os_error();
    return r;
  }
  if (::renameat(dir_fd, incoming.c_str(), dir_fd, name.c_str()) == 0) return r;
  r.error = util::Error::last_os_error();
  // `error` keeps the reason of the second rename; a failed undo is stored apart, so both can be
  // reported.
  if (::renameat(dir_fd, aside.c_str(), dir_fd, name.c_str()) == 0) {
    r.outcome = Renames::Outcome::Undone;
  } else {
    r.outcome = Renames::Outcome::Split;
    r.undo_error = util::Error::last_os_error();
  }
  return r;
}

}  // namespace framework::updater::detail
