/*
 * Replaces an installed application, a directory tree or a single file, with the contents of an
 * update archive held in memory. stage_archive checks the installation, unpacks the archive into a
 * fresh directory beside it and test-runs the result; commit_staged then swaps the two by renaming
 * inside the parent directory, runs the program again and puts the old version back when that
 * fails. What passes between them is StagedInstall::State, whose open descriptors and device and
 * inode numbers show whether a name has come to mean something else. g_previous, under its mutex,
 * holds the one old version that restore_previous_installation can bring back.
 */
#include "framework/updater/install.h"
#include "platform/process/bounded.h"
#include "platform/process/process.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "korvane/build_config.h"
#include "logging/log.h"
#include "util/file_util.h"
#include "util/text.h"

namespace framework::updater {

namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::framework::updater";
// Bound on the links check_link follows for one entry, so that a -> b, b -> a ends in an error and
// not in an endless walk.
constexpr int kMaxLinkHops = 40;

namespace fs = std::filesystem;

// Makes the names from next_name differ within this process; the pid in the name keeps processes
// apart.
std::atomic<std::uint64_t> g_staging_counter{0};

using Fd = platform::process::UniqueFd;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

using Components = std::vector<std::string>;

// Joins the first n components for messages and for fstatat. Zero components give ".", which names
// the unpack root relative to its descriptor, where an empty path would fail.
std::string join(const Components& comps, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n && i < comps.size(); ++i) {
    if (i) out += '/';
    out += comps[i];
  }
  return out.empty() ? std::string(".") : out;
}

util::Error refuse(std::string_view entry, std::string_view why) {
  return util::Error(fmt::format("refusing archive entry {}: {}", util::quoted(entry), why));
}

// The components of a name inside the archive; "." and empty components are dropped.
util::Result<Components> name_components(std::string_view name) {
  // "./a//b/" gives {a, b}; "" and "." give an empty list, which the callers take as the archive's
  // own root.
  if (!name.empty() && name.front() == '/') return util::fail("absolute path");
  Components comps;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view c = name.substr(0, slash);
    // Refused even in "a/../b", which would stay inside: callers open each component by name and
    // rely on none of them climbing up.
    if (c == "..") return util::fail("\"..\" in the path");
    if (!c.empty() && c != ".") comps.emplace_back(c);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return comps;
}

// The owner can always read and write, group and others never write, and the setuid, setgid and
// sticky bits are dropped: 0444 becomes 0644, 04777 becomes 0755. Directories also keep the
// owner's search bit, so that later entries can be created in them and remove_at can empty them.
mode_t file_mode(mode_t archived) { return (archived & 0755) | 0600; }
mode_t dir_mode(mode_t archived) { return (archived & 0755) | 0700; }

// Unpacks one archive below a directory descriptor that the caller owns and keeps open. An object
// serves a single run, because the entry count, the byte count and the list of links build up in
// it. After an error the tree stays as far as it got, and removing it is the caller's task.
class Extractor {
 public:
  Extractor(int root_fd, const ExtractLimits& limits, std::function<void()> after_first_entry = {})
      : root_(root_fd), limits_(limits), after_first_entry_(std::move(after_first_entry)) {}

  util::Status run(std::string_view data) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a) return util::fail("could not create an archive reader");
    // Only the formats and filters named here can be read; libarchive reports anything else as an
    // error when opening or at the first header.
    archive_read_support_format_tar(a.get());
    archive_read_support_format_zip(a.get());
    archive_read_support_filter_none(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_xz(a.get());
    // libarchive reads straight from this memory without a copy, so `data` must stay valid until
    // the reader is freed at the end of run.
    if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
      return util::fail(archive_failure(a.get()));

    for (;;) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      // ARCHIVE_WARN still delivers a usable entry, so only the harder results end the unpacking.
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return util::fail(archive_failure(a.get()));
      // Counted before unpacking, so with a limit of 3 the fourth header fails and leaves nothing
      // on disk. Directories and links count like files.
      if (++entries_ > limits_.max_entries)
        return util::fail(fmt::format("the update archive holds more than {} entries", limits_.max_entries));
      if (auto st = unpack(a.get(), entry); !st) return st;
      if (entries_ == 1 && after_first_entry_) after_first_entry_();
    }
    // Links are checked only after the last entry, because a link may come before its target in
    // the archive. Until then a link may point anywhere relative, which does no harm to the
    // entries after it since open_dir refuses to walk through links.
    for (const auto& [name, comps] : links_)
      if (auto st = check_link(name, comps); !st) return st;
    return {};
  }

 private:
  static util::Error archive_failure(archive* a) {
    const char* why = archive_error_string(a);
    return util::Error(fmt::format("the update archive cannot be read: {}", why ? why : "unknown error"));
  }

  // The directory made of the first n components, opened without following links;
  // missing directories are created when `create` is set.
  util::Result<Fd> open_dir(const Components& comps, std::size_t n, bool create) {
    // A descriptor of its own for the root: `cur` is closed as the walk moves down, and root_
    // itself must stay open for the next entry.
    Fd cur(::openat(root_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0) return util::fail(util::Error::last_os_error());
    for (std::size_t i = 0; i < n; ++i) {
      const char* c = comps[i].c_str();
      // EEXIST is fine here, as parents are shared by many entries; whether the existing thing is
      // a real directory is settled by the openat below.
      if (create && ::mkdirat(cur.get(), c, 0755) != 0 && errno != EEXIST)
        return util::fail(util::Error::last_os_error().context(fmt::format("cannot create {}", util::quoted(join(comps, i + 1)))));
      // One component at a time, since O_NOFOLLOW covers only the last part of a path. After an
      // entry "x" that links to "..", an entry "x/y" therefore fails here and is not written
      // outside the root.
      Fd next(::openat(cur.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        int err = errno;
        if (err == ELOOP || err == ENOTDIR)
          return util::fail(fmt::format("{} is not a directory", util::quoted(join(comps, i + 1))));
        if (err == ENOENT) return util::fail(fmt::format("{} does not exist", util::quoted(join(comps, i + 1))));
        return util::fail(util::Error::from_errno(err));
      }
      cur = std::move(next);
    }
    return cur;
  }

  util::Status count_bytes(std::uint64_t n) {
    // Written as a subtraction because bytes_ + n could wrap around. With a limit of 100 and 60
    // bytes counted, n = 40 passes (60 > 60 is false) and n = 41 fails (60 > 59).
    if (n > limits_.max_bytes || bytes_ > limits_.max_bytes - n)
      return util::fail(fmt::format("the update archive unpacks to more than {} bytes", limits_.max_bytes));
    bytes_ += n;
    return {};
  }

  util::Status unpack(archive* a, archive_entry* entry) {
    const char* raw_name = archive_entry_pathname(entry);
    if (!raw_name) return util::fail(refuse("", "the entry has no usable name"));
    std::string name = raw_name;
    auto comps = name_components(name);
    if (!comps) return util::fail(refuse(name, comps.error().message()));

    // Looked at before the type: a hard link entry can carry the type of a regular file and would
    // otherwise be unpacked as a file of its own.
    if (const char* hardlink = archive_entry_hardlink(entry)) return unpack_hardlink(name, *comps, hardlink);

    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: return unpack_dir(name, *comps, archive_entry_perm(entry));
      case AE_IFREG: return unpack_file(a, entry, name, *comps);
      case AE_IFLNK: return unpack_symlink(name, *comps, archive_entry_symlink(entry));
      default: return util::fail(refuse(name, "unsupported entry type (only files, directories and links)"));
    }
  }

  util::Status unpack_dir(const std::string& name, const Components& comps, mode_t mode) {
    // An entry such as "./" changes nothing, so the archive cannot set the mode of the directory
    // it is unpacked into.
    if (comps.empty()) return {};  // the archive's own root
    auto dir = open_dir(comps, comps.size(), true);
    if (!dir) return util::fail(refuse(name, dir.error().chain()));
    // Directories start as 0755 less the umask, often because a file below them came first; the
    // entry of the directory itself then sets the mode, and fchmod ignores the umask.
    if (::fchmod(dir->get(), dir_mode(mode)) != 0)
      return util::fail(refuse(name, util::Error::last_os_error().message()));
    return {};
  }

  util::Result<Fd> parent_of(const std::string& name, const Components& comps) {
    if (comps.empty()) return util::fail(refuse(name, "the entry names the archive's root"));
    // Stops one component short and creates missing parents, because an archive need not list a
    // directory before the files in it.
    auto dir = open_dir(comps, comps.size() - 1, true);
    if (!dir) return util::fail(refuse(name, dir.error().chain()));
    return dir;
  }

  static util::Error create_error(const std::string& name, int err) {
    // O_EXCL, symlinkat and linkat all report an existing name this way, so a later entry never
    // overwrites or writes through an earlier one.
    if (err == EEXIST) return refuse(name, "a second entry of the same name");
    return refuse(name, util::Error::from_errno(err).message());
  }

  util::Status unpack_file(archive* a, archive_entry* entry, const std::string& name, const Components& comps) {
    auto parent = parent_of(name, comps);
    if (!parent) return util::fail(std::move(parent.error()));
    bool sized = archive_entry_size_is_set(entry);
    // When the header gives a size it is charged to the limit as a whole before any data is read;
    // a negative size counts as 0. Entries without a size are charged block by block in the loop.
    std::uint64_t size = sized ? static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry))) : 0;
    if (sized)
      if (auto st = count_bytes(size); !st) return st;

    // Created as 0600 and given its final mode only after the data is written.
    Fd fd(::openat(parent->get(), comps.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return util::fail(create_error(name, errno));
    for (;;) {
      const void* buf = nullptr;
      size_t len = 0;
      la_int64_t offset = 0;
      int rc = archive_read_data_block(a, &buf, &len, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return util::fail(archive_failure(a));
      if (offset < 0) return util::fail(refuse(name, "a data block at a negative offset"));
      // The end of the block, not its length, is compared: for a size of 10, a block of 4 bytes at
      // offset 8 ends at 12 and is refused.
      auto end = static_cast<std::uint64_t>(offset) + len;
      if (sized && end > size) return util::fail(refuse(name, "more data than the entry's size"));
      if (!sized)
        if (auto st = count_bytes(len); !st) return st;
      const char* p = static_cast<const char*>(buf);
      std::size_t done = 0;
      while (done < len) {
        // pwrite may take only part of the block, so the loop goes on from `done`. Writing at the
        // block's offset leaves the gaps of a sparse file as holes that read as zeros.
        ssize_t n = ::pwrite(fd.get(), p + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return util::fail(refuse(name, util::Error::last_os_error().message()));
        }
        done += static_cast<std::size_t>(n);
      }
    }
    // A sparse file may end in a hole for which no block arrives: with a size of 100 and the last
    // block ending at 60, this extends the file to 100.
    if (sized && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
      return util::fail(refuse(name, util::Error::last_os_error().message()));
    if (::fchmod(fd.get(), file_mode(archive_entry_perm(entry))) != 0)
      return util::fail(refuse(name, util::Error::last_os_error().message()));
    if (archive_entry_mtime_is_set(entry)) {
      timespec times[2] = {{0, UTIME_OMIT},
                           {static_cast<time_t>(archive_entry_mtime(entry)), archive_entry_mtime_nsec(entry)}};
      (void)::futimens(fd.get(), times);
    }
    // Closed by hand because some file systems report a failed write only at close. release()
    // gives up ownership first, so the descriptor is not closed a second time by `fd`.
    if (::close(fd.release()) != 0) return util::fail(refuse(name, util::Error::last_os_error().message()));
    return {};
  }

  util::Status unpack_symlink(const std::string& name, const Components& comps, const char* target) {
    if (!target || !*target) return util::fail(refuse(name, "a symbolic link without a target"));
    // An absolute target is refused at once; a relative one can be judged only when the tree is
    // complete, so it is queued in links_ for check_link.
    if (target[0] == '/')
      return util::fail(refuse(name, fmt::format("symbolic link to {} leads out of the archive", util::quoted(target))));
    auto parent = parent_of(name, comps);
    if (!parent) return util::fail(std::move(parent.error()));
    if (::symlinkat(target, parent->get(), comps.back().c_str()) != 0) return util::fail(create_error(name, errno));
    links_.emplace_back(name, comps);
    return {};
  }

  util::Status unpack_hardlink(const std::string& name, const Components& comps, const char* target) {
    std::string target_name = target;
    auto tcomps = name_components(target_name);
    if (!tcomps)
      return util::fail(refuse(name, fmt::format("hard link to {}: {}", util::quoted(target_name), tcomps.error().message())));
    auto not_file = [&] {
      return refuse(name, fmt::format("hard link to {}, which is not a file unpacked before", util::quoted(target_name)));
    };
    if (tcomps->empty()) return util::fail(not_file());
    // With `create` off the lookup makes no directories, so the target must have been unpacked
    // earlier in the archive, and no component on the way to it may be a link.
    auto tparent = open_dir(*tcomps, tcomps->size() - 1, false);
    if (!tparent) return util::fail(not_file());
    struct stat st {};
    // Only a regular file can be a target. A symbolic link is not followed but refused, as the
    // link itself is what gets examined.
    if (::fstatat(tparent->get(), tcomps->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return util::fail(not_file());
    auto parent = parent_of(name, comps);
    if (!parent) return util::fail(std::move(parent.error()));
    if (::linkat(tparent->get(), tcomps->back().c_str(), parent->get(), comps.back().c_str(), 0) != 0)
      return util::fail(create_error(name, errno));
    return {};
  }

  // Follows the link at `comps` through the unpacked tree, never above its root.
  util::Status check_link(const std::string& name, const Components& comps) {
    // Path lookup done by hand, one component at a time, with `pending` as the rest of the path.
    // For a/l -> ../b/f it starts with resolved = {a} and pending = {l}; reading the link gives
    // pending = {.., b, f}; ".." removes a, and the walk ends at b/f. With ../../b the second ".."
    // finds `resolved` empty and the link is refused.
    Components resolved(comps.begin(), comps.end() - 1);  // real directories only
    std::deque<std::string> pending{comps.back()};
    std::string first_target;
    int hops = 0;
    auto fail_with = [&](std::string_view why) {
      return util::fail(refuse(name, fmt::format("symbolic link to {} {}", util::quoted(first_target), why)));
    };
    while (!pending.empty()) {
      std::string c = std::move(pending.front());
      pending.pop_front();
      if (c.empty() || c == ".") continue;
      if (c == "..") {
        if (resolved.empty()) return fail_with("leads out of the archive");
        resolved.pop_back();
        continue;
      }
      resolved.push_back(c);
      std::string path = join(resolved, resolved.size());
      // Because `resolved` holds no links before its last component, the kernel has nothing to
      // follow in this path and the walk cannot leave the root unnoticed.
      struct stat st {};
      if (::fstatat(root_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_with("points at nothing in the archive");
      if (S_ISLNK(st.st_mode)) {
        if (++hops > kMaxLinkHops) return fail_with("loops");
        // One byte more than the reported length: readlinkat cuts long targets silently, so a
        // completely filled buffer means the target may be incomplete.
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(root_, path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return fail_with("cannot be read");
        target.resize(static_cast<std::size_t>(n));
        if (first_target.empty()) first_target = target;
        if (target.empty() || target.front() == '/') return fail_with("leads out of the archive");
        // A target is relative to the directory holding the link, so the link's own name goes
        // before the target is walked.
        resolved.pop_back();
        std::deque<std::string> parts;
        std::string_view rest = target;
        while (true) {
          auto slash = rest.find('/');
          parts.emplace_back(rest.substr(0, slash));
          if (slash == std::string_view::npos) break;
          rest.remove_prefix(slash + 1);
        }
        // The target's parts go in front of what was left. If d links to e/f, then d/g is walked
        // as e, f, g.
        pending.insert(pending.begin(), parts.begin(), parts.end());
      } else if (!S_ISDIR(st.st_mode) && !pending.empty()) {
        // Something follows a file: the path cannot resolve, unless only "." remain.
        bool rest_empty = true;
        for (const auto& p : pending)
          if (!p.empty() && p != ".") rest_empty = false;
        if (!rest_empty) return fail_with("points at nothing in the archive");
      }
    }
    return {};
  }

  int root_;
  ExtractLimits limits_;
  std::function<void()> after_first_entry_;
  std::uint64_t bytes_ = 0;
  std::uint64_t entries_ = 0;
  std::vector<std::pair<std::string, Components>> links_;
};


// --- descriptors ---------------------------------------------------------------------

util::Result<Fd> open_dir_at(int dir_fd, const std::string& name) {
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return util::fail(util::Error::last_os_error());
  return fd;
}

// The names in a directory, sorted, without "." and "..".
util::Result<std::vector<std::string>> list_dir(int dir_fd) {
  // Opened anew and not duplicated, since a duplicate would share its read position with dir_fd.
  // fdopendir takes the new descriptor over and closedir closes it; only when fdopendir fails must
  // it be closed here.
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
  // readdir gives no fixed order; sorting makes the entry that first_foreign_entry reports the
  // same on each run.
  std::sort(names.begin(), names.end());
  return names;
}

// Removes `name` in the directory and everything below it, never following a link.
util::Status remove_at(int dir_fd, const std::string& name) {
  // Depth first, as a directory can be removed only when empty. A link is not a directory to this
  // fstatat, so the link goes and its target stays. A name that is already missing counts as
  // removed, also when it disappears halfway; other failures stop the walk and leave the rest in
  // place.
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? util::Status{} : util::fail(util::Error::last_os_error());
  if (S_ISDIR(st.st_mode)) {
    auto sub = open_dir_at(dir_fd, name);
    if (!sub) return util::fail(std::move(sub.error()));
    auto names = list_dir(sub->get());
    if (!names) return util::fail(std::move(names.error()));
    for (const auto& n : *names)
      if (auto r = remove_at(sub->get(), n); !r) return r;
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
      return util::fail(util::Error::last_os_error());
    return {};
  }
  if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return util::fail(util::Error::last_os_error());
  return {};
}

// For clean-up after the outcome is settled: a failure is logged and does not change the result.
// `shown` serves only the message; the removal goes by descriptor and name.
void remove_quietly_at(int dir_fd, const std::string& name, const fs::path& shown) {
  if (auto st = remove_at(dir_fd, name); !st) LOG_WARN("Could not remove {}: {}", util::quoted(shown), st.error());
}

// The errors that mean the kernel or file system cannot exchange names, upon which commit_staged
// falls back to two plain renames. Others, such as EACCES, are real failures.
bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

// Swaps two names in one atomic step, so neither is missing at any moment. Both must exist.
// Returns 0, or -1 with errno set.
int exchange_at(int dir_fd, const std::string& a, const std::string& b) {
  return static_cast<int>(::syscall(SYS_renameat2, dir_fd, a.c_str(), dir_fd, b.c_str(), RENAME_EXCHANGE));
}

// The single regular file unpacked into the staging directory.
util::Result<std::string> single_file(int dir_fd) {
  auto names = list_dir(dir_fd);
  if (!names) return util::fail(std::move(names.error()));
  if (names->size() != 1)
    return util::fail(fmt::format("the update archive must hold exactly one file, not {} entries", names->size()));
  const std::string& name = names->front();
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return util::fail(fmt::format("the update archive must hold exactly one file; {} is not one", util::quoted(name)));
  return name;
}

bool is_shared_directory(const fs::path& dir, const char* home) {
  fs::path d = dir.lexically_normal();
  // The parts include the root: /usr has two and is shared, /opt/app has three and passes this
  // test. The lookup is by text alone, without touching the disk.
  std::vector<fs::path> parts(d.begin(), d.end());
  // "/" and "/usr", "/opt", ... (a root and at most one name)
  if (parts.size() <= 2) return true;
  if (d == fs::path("/usr/local")) return true;
  // HOME is used only when it is absolute; with /home/u both /home/u and /home/u/.local count as
  // shared, while /home/u/.local/app does not.
  if (home && *home == '/') {
    fs::path h = fs::path(home).lexically_normal();
    if (d == h || d == h / ".local") return true;
  }
  return false;
}

std::string not_alone(const fs::path& dir) {
  return fmt::format("{} is not a directory of this application alone", util::quoted(dir));
}

// --- the marker and the entries ------------------------------------------------------

util::Result<std::vector<std::string>> read_marker(int dir_fd) {
  // The messages here begin with "it" or "its" because check_target_at puts the name of the
  // directory in front of them.
  auto none = [] { return util::fail(fmt::format("it holds no {} marker", util::quoted(INSTALL_MARKER))); };
  // Whoever owns the installation owns its marker: the owner is checked on the directory.
  util::RegularFileOptions any_owner;
  any_owner.owner_only = false;
  auto opened = util::open_regular_file_at(dir_fd, std::string(INSTALL_MARKER), util::FileAccess::Read, any_owner);
  if (!opened) {
    if (opened.error().os_error() == ENOENT || util::is_refused_entry(opened.error())) return none();
    return util::fail(std::move(opened.error()).context(fmt::format("cannot read its {}", INSTALL_MARKER)));
  }
  auto text = util::read_all(opened->get(), INSTALL_MARKER_MAX_BYTES);
  if (!text && text.error().os_error() == EFBIG)
    return util::fail(fmt::format("its {} is larger than {} bytes", INSTALL_MARKER, INSTALL_MARKER_MAX_BYTES));
  if (!text) return util::fail(std::move(text.error()).context(fmt::format("cannot read its {}", INSTALL_MARKER)));
  auto entries = parse_install_marker(*text);
  if (!entries) return util::fail(fmt::format("its {} is not valid: {}", INSTALL_MARKER, entries.error().message()));
  return entries;
}

// Whether the marker's entries cover `rel` (it or one of its ancestors is named).
bool covered(const std::vector<std::string>& entries, const std::string& rel) {
  // The "/" after the prefix matters: the entry "lib" covers "lib" and "lib/a.so" but not
  // "library".
  for (const auto& e : entries)
    if (rel == e || (rel.size() > e.size() && rel.compare(0, e.size(), e) == 0 && rel[e.size()] == '/')) return true;
  return false;
}

// The first entry below the directory that the marker neither names nor lies on the way
// to a named one; none when there is no such entry.
util::Result<std::optional<std::string>> first_foreign_entry(int root_fd, const std::vector<std::string>& entries) {
  // For the entries bin/app and share/x/y, `owned` holds those two and the marker, and
  // `on_the_way` holds bin, share and share/x. A file bin/extra is in neither and is reported.
  std::set<std::string, std::less<>> owned(entries.begin(), entries.end());
  owned.emplace(INSTALL_MARKER);
  std::set<std::string, std::less<>> on_the_way;
  for (const auto& e : entries)
    for (auto slash = e.find('/'); slash != std::string::npos; slash = e.find('/', slash + 1))
      on_the_way.insert(e.substr(0, slash));

  std::function<util::Result<std::optional<std::string>>(int, const std::string&)> walk =
      [&](int fd, const std::string& rel) -> util::Result<std::optional<std::string>> {
    auto names = list_dir(fd);
    if (!names) return util::fail(std::move(names.error()));
    for (const auto& n : *names) {
      std::string r = rel.empty() ? n : rel + "/" + n;
      // An entry named by the marker is accepted whole: when it is a directory, what lies below it
      // is not looked at.
      if (owned.count(r)) continue;
      struct stat st {};
      // A name on the way must be a real directory. A file or a link in its place falls through
      // and is reported as foreign.
      if (on_the_way.count(r) && ::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        auto sub = open_dir_at(fd, n);
        if (!sub) return util::fail(std::move(sub.error()));
        auto found = walk(sub->get(), r);
        // An error or a first find ends the whole walk; otherwise the next name follows.
        if (!found || *found) return found;
        continue;
      }
      return std::optional<std::string>(r);
    }
    return std::optional<std::string>();
  };
  return walk(root_fd, "");
}

// Why the tree at `dir_fd` is not a whole installation of ours: its marker, the
// executable among its entries, and nothing beside them.
util::Status check_tree(int dir_fd, const fs::path& required) {
  // Used on the installation before it is replaced and on the unpacked tree before it is put in
  // place. Replacing a directory removes all it holds, so a file added by the user makes the
  // update fail here and is not deleted with the old version.
  auto entries = read_marker(dir_fd);
  if (!entries) return util::fail(std::move(entries.error()));
  if (!required.empty() && !covered(*entries, required.string()))
    return util::fail(fmt::format("its {} does not name {}", INSTALL_MARKER, util::quoted(required)));
  auto foreign = first_foreign_entry(dir_fd, *entries);
  if (!foreign) return util::fail(std::move(foreign.error()));
  if (*foreign) return util::fail(fmt::format("{} was not put there by its install", util::quoted(**foreign)));
  return {};
}

// Root may replace an installation of any owner; everyone else only their own.
bool owned_by_us(const struct stat& st) { return ::geteuid() == 0 || st.st_uid == ::geteuid(); }

// Why another account can rename the entries of the directory with this status (and so
// put a tree of its own where ours is about to be swapped in), or empty when none can: an
// owner other than us and root; or, without the sticky bit, write access for everyone or
// for a group other than our primary group.
std::string others_may_rename(const struct stat& dir) {
  // A root-owned directory of mode 1777 passes through the sticky bit, which lets users rename
  // only their own entries. Mode 0775 passes only when its group is our effective primary group.
  if (dir.st_uid != 0 && dir.st_uid != ::geteuid()) return fmt::format("it belongs to uid {}", dir.st_uid);
  if (dir.st_mode & S_ISVTX) return {};
  if (dir.st_mode & S_IWOTH) return "writable by all, without the sticky bit";
  if ((dir.st_mode & S_IWGRP) && dir.st_gid != ::getegid())
    return fmt::format("writable by group {}, without the sticky bit", dir.st_gid);
  return {};
}

// The checks of check_install_target on the target `name` in the open parent directory;
// gives the target's status (for the identity check before the swap).
util::Result<struct stat> check_target_at(const InstallTarget& target, const fs::path& real, int parent_fd,
                                          const std::string& name) {
  // `real` is already free of links, so a link found at the name now is neither a directory nor a
  // file and is refused.
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return util::fail(util::Error::last_os_error().context(fmt::format("cannot find the installation {}", util::quoted(real))));
  const bool dir = target.kind == InstallTarget::Kind::Directory;
  if (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return util::fail(fmt::format("the installation {} is not a {}", util::quoted(real), dir ? "directory" : "file"));
  if (dir) {
    // Comes before the marker is read, so a marker in /usr or in the home directory does not make
    // that directory replaceable.
    if (is_shared_directory(real, std::getenv("HOME"))) return util::fail(not_alone(real));
    auto fd = open_dir_at(parent_fd, name);
    if (!fd) return util::fail(std::move(fd.error()).context(fmt::format("cannot open {}", util::quoted(real))));
    if (auto tree = check_tree(fd->get(), target.required_file); !tree)
      return util::fail(fmt::format("{}: {}", not_alone(real), tree.error().message()));
  }
  if (!owned_by_us(st)) return util::fail(fmt::format("cannot replace {}: it belongs to another user", util::quoted(real)));
  // Swapping changes the entries of the parent directory, so it is the parent that must be
  // writable. AT_EACCESS asks for the effective ids, which are the ones the renames will use.
  if (::faccessat(parent_fd, ".", W_OK | X_OK, AT_EACCESS) != 0)
    return util::fail(util::Error::last_os_error().context(
        fmt::format("cannot replace {}: {} is not writable", util::quoted(real), util::quoted(real.parent_path()))));
  struct stat parent {};
  if (::fstat(parent_fd, &parent) != 0)
    return util::fail(util::Error::last_os_error().context(fmt::format("cannot read {}", util::quoted(real.parent_path()))));
  if (std::string why = others_may_rename(parent); !why.empty())
    return util::fail(fmt::format("cannot replace {}: other users can rename what {} holds ({})", util::quoted(real),
                                  util::quoted(real.parent_path()), why));
  return st;
}

struct Located {
  fs::path real;
  Fd parent;
  std::string name;
};

util::Result<Located> locate(const InstallTarget& target) {
  std::error_code ec;
  // Links are resolved first, so that a link to the installation stays and what it points to is
  // replaced.
  fs::path real = fs::canonical(target.path, ec);
  if (ec)
    return util::fail(util::Error::from_errno(ec.value()).context(fmt::format("cannot find the installation {}", util::quoted(target.path))));
  if (real.parent_path() == real) return util::fail("refusing to replace the root directory");
  // Later steps use this descriptor with bare names, and so stay in the same directory even if its
  // path is renamed in the meantime.
  Fd parent(::open(real.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0)
    return util::fail(util::Error::last_os_error().context(fmt::format("cannot open {}", util::quoted(real.parent_path()))));
  return Located{real, std::move(parent), real.filename().string()};
}

// Gives names like ".app.update-4321-0". leftovers_at takes this form apart to find the pid, so
// the two must change together.
std::string next_name(const std::string& name, std::string_view kind) {
  return fmt::format(".{}.{}-{}-{}", name, kind, ::getpid(), g_staging_counter.fetch_add(1));
}

// Runs the new executable with the target's check arguments.
util::Status run_check(const fs::path& program, const InstallTarget& target) {
  // Without arguments there is no check and the new version is accepted unrun. Otherwise it must
  // end with success within check_timeout. stage_archive calls this on the staged program and
  // commit_staged again on the installed one, whose path differs.
  if (target.check_args.empty()) return {};
  namespace proc = platform::process;
  proc::Command command(program);
  command.args(target.check_args);
  command.current_dir("/");
  command.set_stdin(proc::Stdio::null());
  command.set_stdout(proc::Stdio::piped());
  command.set_stderr(proc::Stdio::piped());
  auto shown = [&] { return fmt::format("{} {}", util::quoted(program), fmt::join(target.check_args, " ")); };
  auto outcome = proc::bounded::run_bounded(std::move(command), target.check_timeout);
  if (!outcome) return util::fail(fmt::format("the new version does not run: {}: {}", shown(), outcome.error().message()));
  if (const auto* timed_out = std::get_if<proc::bounded::TimedOut>(&*outcome))
    return util::fail(fmt::format("the new version does not run: {}: {}", shown(),
                                  proc::timed_out_text(target.check_timeout, timed_out->stderr_bytes)));
  const auto& done = std::get<proc::bounded::Completed>(*outcome);
  // Both the exit status and the end of its error output go into the message, since the failed
  // version is removed afterwards and could not be run again to find out.
  if (!done.status.success()) {
    std::string why = done.status.to_string();
    if (std::string tail = proc::tail_for_log(done.stderr_bytes); !tail.empty()) why += ": " + tail;
    return util::fail(fmt::format("the new version does not run: {}: {}", shown(), why));
  }
  return {};
}

// --- the previous installation, kept for the relaunch ---------------------------------

struct Previous {
  // Names, not descriptors, are kept here, so restore_previous_installation opens the parent again
  // by its path.
  fs::path parent;
  std::string name;
  std::string kept;
  InstallTarget::Kind kind;
};

// Guards g_previous. It is not recursive: code that holds it must not call keep_previous or
// is_kept_previous.
std::mutex g_previous_mu;
std::optional<Previous> g_previous;

void keep_previous(Previous previous) {
  std::lock_guard lock(g_previous_mu);
  // Only one old version is kept. A second update in the same process removes the one kept by the
  // first before taking its place.
  if (g_previous) {
    Fd parent(::open(g_previous->parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.get() >= 0) remove_quietly_at(parent.get(), g_previous->kept, g_previous->parent / g_previous->kept);
  }
  g_previous = std::move(previous);
}

bool is_kept_previous(const fs::path& parent, const std::string& name) {
  std::lock_guard lock(g_previous_mu);
  return g_previous && g_previous->parent == parent && g_previous->kept == name;
}

// The names of the leftovers beside `name` in the open parent directory (see
// find_leftovers).
std::vector<std::string> leftovers_at(int parent_fd, const fs::path& parent, const std::string& name,
                                      bool including_own_pid) {
  std::vector<std::string> found;
  auto names = list_dir(parent_fd);
  if (!names) return found;
  // "update-" marks staging directories and "old-" replaced versions, the two kinds given to
  // next_name.
  const std::string prefixes[] = {"." + name + ".update-", "." + name + ".old-"};
  for (const auto& n : *names) {
    std::string_view rest;
    for (const auto& p : prefixes)
      if (n.size() > p.size() && n.compare(0, p.size(), p) == 0) rest = std::string_view(n).substr(p.size());
    // "{pid}-{counter}"
    auto dash = rest.find('-');
    // Both numbers must be present: "-5", "5-" and "5" are passed over. The loop below also
    // refuses a second dash, as in "5-6-7", so files that merely share the prefix are left alone.
    if (rest.empty() || dash == 0 || dash == std::string_view::npos || dash + 1 == rest.size()) continue;
    bool digits = true;
    for (std::size_t i = 0; i < rest.size(); ++i)
      if (i != dash && (rest[i] < '0' || rest[i] > '9')) digits = false;
    // At most nine digits, so the pid is below 1000000000 and fits both stol and pid_t.
    if (!digits || dash > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(rest.substr(0, dash))));
    if (pid <= 0) continue;
    if (pid == ::getpid()) {
      // Entries with our own pid may belong to an update still in progress. A caller that includes
      // them must hold no StagedInstall for this target, as its staging directory would be listed
      // too; the version kept for a restore is always left out.
      if (!including_own_pid || is_kept_previous(parent, n)) continue;
    } else if (::kill(pid, 0) == 0 || errno == EPERM) {
      continue;  // that process is alive: maybe in the middle of an update
    }
    struct stat st {};
    // A leftover of another user is passed over, except when running as root.
    if (::fstatat(parent_fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !owned_by_us(st)) continue;
    found.push_back(n);
  }
  return found;
}

void remove_named_leftovers(int parent_fd, const fs::path& parent, const std::vector<std::string>& names) {
  for (const auto& n : names) {
    if (auto removed = remove_at(parent_fd, n); !removed) {
      LOG_WARN("Could not remove {}, left by an interrupted update: {}", util::quoted(parent / n), removed.error());
    } else {
      LOG_INFO("Removed {}, left by an interrupted update", util::quoted(parent / n));
    }
  }
}

}  // namespace

// --- StagedInstall ---------------------------------------------------------------------

struct StagedInstall::State {
  InstallTarget target;
  fs::path real;
  Fd parent;
  std::string name;       // the installation's name in the parent
  dev_t dev = 0;          // the installation that was checked
  ino_t ino = 0;
  // Mode of the checked installation; a staged directory takes it over through dir_mode.
  mode_t mode = 0;
  std::string staging;    // the staging directory's name in the parent
  // Held open while this object lives, so the inode number in staged_ino cannot pass to a new
  // directory.
  Fd staging_fd;          // the staging directory that was unpacked and checked
  dev_t staged_dev = 0;   // ... and its identity: another directory put at its name
  ino_t staged_ino = 0;   //     meanwhile is never swapped in, nor removed
  std::string file;       // File targets: the unpacked file's name in the staging directory
  dev_t file_dev = 0;     // ... and its identity
  ino_t file_ino = 0;
  bool staged = true;     // the staging directory still exists

  // Whether `name` in the parent is the staging directory that was unpacked and checked.
  bool is_staged_tree(const std::string& name) const {
    // The name alone proves nothing, as it can be renamed; device and inode number together
    // identify the directory.
    struct stat st {};
    return ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
           st.st_dev == staged_dev && st.st_ino == staged_ino;
  }
  // Removes the tree at `name` when it is the staged one; whatever else lies there now
  // is not ours to remove.
  void remove_staged_tree(const std::string& name) const {
    struct stat st {};
    if (is_staged_tree(name)) {
      remove_quietly_at(parent.get(), name, real.parent_path() / name);
    } else if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      LOG_WARN("Left {} alone: it is not the directory the update was unpacked into",
               util::quoted(real.parent_path() / name));
    }
  }

  ~State() {
    // Cleans up after a failed or abandoned update. `staged` is cleared when the directory was
    // never created or has been used, so that a name which no longer belongs to this object is
    // left alone.
    if (staged && parent.get() >= 0) remove_staged_tree(staging);
  }
};

StagedInstall::StagedInstall(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from object has no state, and its accessors and commit_staged dereference the state, so
// it may only be destroyed or assigned to.
StagedInstall::StagedInstall(StagedInstall&&) noexcept = default;
StagedInstall& StagedInstall::operator=(StagedInstall&&) noexcept = default;
// Defaulted here and not in the class, because unique_ptr can delete State only where the type is
// complete.
StagedInstall::~StagedInstall() = default;
const fs::path& StagedInstall::installation() const { return state_->real; }
fs::path StagedInstall::staging() const { return state_->real.parent_path() / state_->staging; }

// --- public ------------------------------------------------------------------------------

util::Result<std::vector<std::string>> parse_install_marker(std::string_view text) {
  std::vector<std::string> entries;
  bool first = true;
  // `first` lets an empty text in once, so it is refused for its missing header and not as a
  // marker without entries.
  while (!text.empty() || first) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line end counts like the others. After the header, "bin/app", "#
    // note", "" and "lib" give {bin/app, lib}.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (first) {
      if (line != INSTALL_MARKER_HEADER)
        return util::fail(fmt::format("the first line is not {}", util::quoted(INSTALL_MARKER_HEADER)));
      first = false;
      continue;
    }
    if (line.empty() || line.front() == '#') continue;
    // The marker is not listed as an entry of itself; first_foreign_entry adds it to the owned
    // names.
    bool ok = line.front() != '/' && line != INSTALL_MARKER;
    // Unsigned, so the bytes of non-ASCII names are above 0x7f and pass. The carriage return of a
    // Windows line end is a control character and makes the line fail.
    for (unsigned char c : line)
      if (c < 0x20 || c == 0x7f) ok = false;
    // An empty component is refused as well, so "a//b" and "lib/" fail. Entries must be in plain
    // form because covered and first_foreign_entry compare them as text.
    for (std::string_view rest = line; ok;) {
      auto slash = rest.find('/');
      std::string_view c = rest.substr(0, slash);
      if (c.empty() || c == "." || c == "..") ok = false;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (!ok) return util::fail(fmt::format("{} is not an entry inside the directory", util::quoted(line)));
    entries.emplace_back(line);
  }
  if (entries.empty()) return util::fail("it names no entry");
  return entries;
}

util::Status extract_archive(std::string_view archive_bytes, const fs::path& dest, const ExtractLimits& limits) {
  // The directory must exist and may not itself be a link. A failed unpack leaves its partial
  // contents there.
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0)
    return util::fail(util::Error::last_os_error().context(fmt::format("cannot open {}", util::quoted(dest))));
  Extractor extractor(root.get(), limits);
  return extractor.run(archive_bytes);
}

util::Status check_install_target(const InstallTarget& target) {
  // Runs the same checks as stage_archive but changes nothing on disk, so it can tell beforehand
  // whether an update could be installed.
  auto at = locate(target);
  if (!at) return util::fail(std::move(at.error()));
  auto st = check_target_at(target, at->real, at->parent.get(), at->name);
  if (!st) return util::fail(std::move(st.error()));
  return {};
}

util::Result<StagedInstall> stage_archive(std::string_view archive_bytes, const InstallTarget& target,
                                          const ExtractLimits& limits, const InstallHooks& hooks) {
  auto at = locate(target);
  if (!at) return util::fail(std::move(at.error()));
  auto checked = check_target_at(target, at->real, at->parent.get(), at->name);
  if (!checked) return util::fail(std::move(checked.error()));
  // Only after the target passed its checks. Passing false spares the entries of this process,
  // which may be another staged update or the version kept for a restore.
  remove_named_leftovers(at->parent.get(), at->real.parent_path(),
                         leftovers_at(at->parent.get(), at->real.parent_path(), at->name, false));

  auto state = std::make_unique<StagedInstall::State>();
  state->target = target;
  state->real = at->real;
  state->parent = std::move(at->parent);
  state->name = at->name;
  state->dev = checked->st_dev;
  state->ino = checked->st_ino;
  state->mode = checked->st_mode;
  // Beside the installation and not in a temporary directory, because a rename cannot cross file
  // systems.
  state->staging = next_name(state->name, "update");
  const fs::path staging_path = state->real.parent_path() / state->staging;
  // Mode 0700 keeps other users out while the tree is incomplete. From here on a return destroys
  // `state`, which removes the directory unless `staged` is cleared; it is cleared wherever the
  // directory's identity is not yet known.
  if (::mkdirat(state->parent.get(), state->staging.c_str(), 0700) != 0) {
    state->staged = false;
    return util::fail(util::Error::last_os_error().context(
        fmt::format("cannot create the staging directory {}", util::quoted(staging_path))));
  }
  LOG_DEBUG("Unpacking the update into {}", util::quoted(staging_path));
  auto staging_fd = open_dir_at(state->parent.get(), state->staging);
  if (!staging_fd) {
    state->staged = false;
    return util::fail(std::move(staging_fd.error()));
  }
  struct stat staged_st {};
  if (::fstat(staging_fd->get(), &staged_st) != 0) {
    state->staged = false;
    return util::fail(util::Error::last_os_error());
  }
  state->staged_dev = staged_st.st_dev;
  state->staged_ino = staged_st.st_ino;
  {
    Extractor extractor(staging_fd->get(), limits, hooks.during_unpack);
    if (auto st = extractor.run(archive_bytes); !st) return util::fail(std::move(st.error()));
  }

  // Stays empty for a directory target without a required file, and then no test run takes place.
  fs::path program;
  if (target.kind == InstallTarget::Kind::Directory) {
    if (!target.required_file.empty()) {
      struct stat rst {};
      // The path is relative to the staging descriptor, and its last part must be a regular file:
      // a link to the executable is not accepted.
      if (::fstatat(staging_fd->get(), target.required_file.c_str(), &rst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(rst.st_mode))
        return util::fail(fmt::format("the update archive holds no file {}", util::quoted(target.required_file)));
      if (!(rst.st_mode & S_IXUSR))
        return util::fail(fmt::format("the update archive's {} is not executable", util::quoted(target.required_file)));
      program = staging_path / target.required_file;
    }
    if (auto tree = check_tree(staging_fd->get(), target.required_file); !tree)
      return util::fail(fmt::format("the update archive is not a whole installation: {}", tree.error().message()));
    // Left until the contents are complete: opens the directory from 0700 to the mode of the old
    // installation, without write access for group and others. An old 0775 gives 0755.
    if (::fchmod(staging_fd->get(), dir_mode(state->mode)) != 0) return util::fail(util::Error::last_os_error());
  } else {
    auto file = single_file(staging_fd->get());
    if (!file) return util::fail(std::move(file.error()));
    // A file target ignores the archived mode and becomes executable in any case. single_file has
    // just ruled out a link, which this call would follow.
    if (::fchmodat(staging_fd->get(), file->c_str(), 0755, 0) != 0) return util::fail(util::Error::last_os_error());
    struct stat file_st {};
    if (::fstatat(staging_fd->get(), file->c_str(), &file_st, AT_SYMLINK_NOFOLLOW) != 0)
      return util::fail(util::Error::last_os_error());
    state->file = *file;
    state->file_dev = file_st.st_dev;
    state->file_ino = file_st.st_ino;
    program = staging_path / *file;
  }
  (void)::syncfs(staging_fd->get());
  if (!program.empty())
    if (auto ran = run_check(program, target); !ran) return util::fail(std::move(ran.error()));
  // Moved only now because the steps above still read through the local descriptor.
  state->staging_fd = std::move(*staging_fd);
  return StagedInstall(std::move(state));
}

util::Status commit_staged(StagedInstall& staged, bool keep, const InstallHooks& hooks) {
  StagedInstall::State& s = *staged.state_;
  // Set to false once the new version is in place, so a second call fails here and does not swap
  // the old version back in.
  if (!s.staged) return util::fail("the staged update was already used");
  const int pfd = s.parent.get();
  const fs::path parent = s.real.parent_path();
  // Compares device and inode number with those taken in stage_archive: an installation replaced
  // by another program since then is not overwritten, even if it has the same name.
  auto same_as_checked = [&](const std::string& name) {
    struct stat st {};
    return ::fstatat(pfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == s.dev && st.st_ino == s.ino;
  };
  auto installation_changed = [&] {
    return util::fail(fmt::format("the installation {} changed while the update was prepared", util::quoted(s.real)));
  };
  auto staging_replaced = [&] {
    return util::fail(fmt::format("the staging directory {} was replaced before the update was put in place",
                                  util::quoted(parent / s.staging)));
  };
  if (!same_as_checked(s.name)) return installation_changed();
  if (!s.is_staged_tree(s.staging)) return staging_replaced();
  if (hooks.before_swap) hooks.before_swap();

  // The program at its final path, for the second test run; empty when a directory target names no
  // required file.
  const fs::path installed_program =
      s.target.kind == InstallTarget::Kind::Directory ? (s.target.required_file.empty() ? fs::path() : s.real / s.target.required_file)
                                                      : s.real;
  const std::string kept = next_name(s.name, "old");

  if (s.target.kind == InstallTarget::Kind::File) {
    // A second hard link keeps the old file while the installation's name still points to it. The
    // renameat below then replaces that name in one step, so at no time is there no program at it.
    if (::linkat(pfd, s.name.c_str(), pfd, kept.c_str(), 0) != 0)
      return util::fail(util::Error::last_os_error().context(fmt::format("cannot keep the previous {}", util::quoted(s.real))));
    // The name may have changed between the check above and linkat. What was linked is compared
    // again, and a wrong link is removed.
    if (!same_as_checked(kept)) {
      (void)::unlinkat(pfd, kept.c_str(), 0);
      return installation_changed();
    }
    // Through the descriptor kept from the unpack: the file that was checked, wherever
    // its directory is now.
    auto is_staged_file = [&] {
      struct stat st {};
      return ::fstatat(pfd, s.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == s.file_dev &&
             st.st_ino == s.file_ino;
    };
    if (::renameat(s.staging_fd.get(), s.file.c_str(), pfd, s.name.c_str()) != 0) {
      util::Error e = util::Error::last_os_error();
      (void)::unlinkat(pfd, kept.c_str(), 0);
      return util::fail(std::move(e).context(fmt::format("cannot put the new file in place of {}", util::quoted(s.real))));
    }
    if (hooks.after_swap) hooks.after_swap();
    auto put_back = [&] {
      // Renaming the kept link over the new file restores the old one in a single step and uses up
      // the kept name.
      if (::renameat(pfd, kept.c_str(), pfd, s.name.c_str()) != 0)
        LOG_ERROR("Could not put the previous {} back: {}", util::quoted(s.real), util::Error::last_os_error());
    };
    if (!is_staged_file()) {
      put_back();
      return installation_changed();
    }
    if (auto ran = run_check(installed_program, s.target); !ran) {
      put_back();
      return util::fail(std::move(ran.error()));
    }
    // Cleared first, so the destructor does not try again; the directory itself is still removed
    // here, its file having moved out.
    s.staged = false;
    s.remove_staged_tree(s.staging);
    if (keep) {
      keep_previous(Previous{parent, s.name, kept, s.target.kind});
    } else {
      remove_quietly_at(pfd, kept, parent / kept);
    }
    LOG_DEBUG("Replaced {} with the update", util::quoted(s.real));
    return {};
  }

  // A directory: after the exchange `previous` names the old tree.
  std::string previous;
  bool exchanged = false;
  // After a successful exchange the staging name holds the old version, which is why `previous`
  // becomes s.staging and not `kept`.
  if (exchange_at(pfd, s.staging, s.name) == 0) {
    previous = s.staging;
    exchanged = true;
  } else if (exchange_unsupported(errno)) {
    // Two renames in place of one exchange, so for a moment nothing is at the installation's name.
    // If the second fails, the old tree is moved back at once and the destructor removes the
    // staged one.
    if (::renameat(pfd, s.name.c_str(), pfd, kept.c_str()) != 0)
      return util::fail(util::Error::last_os_error().context(fmt::format("cannot move {} aside", util::quoted(s.real))));
    if (::renameat(pfd, s.staging.c_str(), pfd, s.name.c_str()) != 0) {
      util::Error e = util::Error::last_os_error();
      if (::renameat(pfd, kept.c_str(), pfd, s.name.c_str()) != 0)
        LOG_ERROR("Could not move the previous installation back from {} to {}: {}", util::quoted(parent / kept),
                  util::quoted(s.real), util::Error::last_os_error());
      return util::fail(std::move(e).context(fmt::format("cannot put the new installation in place of {}", util::quoted(s.real))));
    }
    previous = kept;
  } else {
    return util::fail(util::Error::last_os_error().context(
        fmt::format("cannot put the new installation in place of {}", util::quoted(s.real))));
  }
  // From here the staging name no longer holds the new tree.
  s.staged = false;
  if (hooks.after_swap) hooks.after_swap();

  // Puts the old tree back; the new one goes (what came in its place stays).
  auto put_back = [&]() {
    // The way back mirrors the way in: after an exchange, exchanging again puts the new tree at
    // `previous`; after two renames the new tree must first move aside to free the name, as rename
    // cannot replace a directory that is not empty.
    if (exchanged) {
      if (exchange_at(pfd, previous, s.name) != 0) {
        LOG_ERROR("Could not put the previous installation back from {}: {}", util::quoted(parent / previous),
                  util::Error::last_os_error());
        return;
      }
      s.remove_staged_tree(previous);
      return;
    }
    // The "update" kind makes this name recognisable to leftovers_at if the process ends before
    // the tree is removed.
    const std::string aside = next_name(s.name, "update");
    if (::renameat(pfd, s.name.c_str(), pfd, aside.c_str()) != 0 ||
        ::renameat(pfd, previous.c_str(), pfd, s.name.c_str()) != 0) {
      LOG_ERROR("Could not put the previous installation back from {}: {}", util::quoted(parent / previous),
                util::Error::last_os_error());
      return;
    }
    s.remove_staged_tree(aside);
  };
  // The check before the exchange leaves a moment in which either name could change:
  // what now sits at the installation's name must be the staged tree, and what was
  // swapped out the installation that was checked.
  if (!s.is_staged_tree(s.name)) {
    put_back();
    return staging_replaced();
  }
  if (!same_as_checked(previous)) {
    put_back();
    return installation_changed();
  }
  if (!installed_program.empty())
    if (auto ran = run_check(installed_program, s.target); !ran) {
      put_back();
      return util::fail(std::move(ran.error()));
    }
  if (keep) {
    // After an exchange the old tree still has its staging name and gets its "old" name here;
    // after the fallback it already has it. When the rename fails the old tree is deleted, but the
    // update still counts as installed, only without a way back.
    if (previous != kept && ::renameat(pfd, previous.c_str(), pfd, kept.c_str()) != 0) {
      LOG_WARN("Could not keep the previous installation: {}", util::Error::last_os_error());
      remove_quietly_at(pfd, previous, parent / previous);
    } else {
      keep_previous(Previous{parent, s.name, kept, s.target.kind});
    }
  } else {
    remove_quietly_at(pfd, previous, parent / previous);
  }
  LOG_DEBUG("Replaced {} with the update", util::quoted(s.real));
  return {};
}

util::Status install_archive(std::string_view archive_bytes, const InstallTarget& target, const ExtractLimits& limits,
                             const InstallHooks& hooks) {
  // Nothing is kept for restore_previous_installation. When the commit fails before the swap,
  // `staged` removes its directory on leaving this function.
  auto staged = stage_archive(archive_bytes, target, limits, hooks);
  if (!staged) return util::fail(std::move(staged.error()));
  return commit_staged(*staged, false, hooks);
}

bool restore_previous_installation() {
  std::lock_guard lock(g_previous_mu);
  if (!g_previous) return false;
  // Taken out before trying, so one kept version is tried only once: a second call returns false,
  // also after a failure. The mutex is held to the end, which keeps a new keep_previous out
  // meanwhile.
  Previous p = std::move(*g_previous);
  g_previous.reset();
  Fd parent(::open(p.parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) return false;
  const int pfd = parent.get();
  bool back = false;
  if (p.kind == InstallTarget::Kind::File) {
    back = ::renameat(pfd, p.kept.c_str(), pfd, p.name.c_str()) == 0;
  } else if (exchange_at(pfd, p.kept, p.name) == 0) {
    // After the exchange the kept name holds the newer version that is being given up.
    remove_quietly_at(pfd, p.kept, p.parent / p.kept);
    back = true;
  } else {
    // Reached after any failed exchange, not only an unsupported one. The newer version moves
    // aside and is deleted only when the old one is back.
    const std::string aside = next_name(p.name, "update");
    back = ::renameat(pfd, p.name.c_str(), pfd, aside.c_str()) == 0 &&
           ::renameat(pfd, p.kept.c_str(), pfd, p.name.c_str()) == 0;
    if (back) remove_quietly_at(pfd, aside, p.parent / aside);
  }
  if (back) {
    LOG_WARN("Put the previous installation back in {}", util::quoted(p.parent / p.name));
  } else {
    LOG_ERROR("Could not put the previous installation back from {}: {}", util::quoted(p.parent / p.kept),
              util::Error::last_os_error());
  }
  return back;
}

std::vector<std::string> find_leftovers(const InstallTarget& target, bool including_own_pid) {
  auto at = locate(target);
  // A target that cannot be located gives an empty list and no error, as for one without
  // leftovers.
  if (!at) return {};
  return leftovers_at(at->parent.get(), at->real.parent_path(), at->name, including_own_pid);
}

void remove_leftovers(const InstallTarget& target, const std::vector<std::string>& names) {
  // The names are removed without a further look at pid or owner, so they must come from
  // find_leftovers, which does those checks.
  if (names.empty()) return;
  auto at = locate(target);
  if (!at) return;
  remove_named_leftovers(at->parent.get(), at->real.parent_path(), names);
}

void remove_leftovers(const InstallTarget& target, bool including_own_pid) {
  remove_leftovers(target, find_leftovers(target, including_own_pid));
}

util::Result<InstallTarget> default_install_target(const ProcessInfo& process, std::string_view resource_dir_rel,
                                                   const char* home) {
  if (process.error) return util::fail(process.error->context("the running executable is unknown"));
  InstallTarget t;
  // The new program is started with "api version" before and after the swap and must succeed both
  // times.
  t.check_args = {"api", "version"};
  // An AppImage is a single file and is replaced as such; the directories of the running process
  // play no part.
  if (process.appimage) {
    t.kind = InstallTarget::Kind::File;
    t.path = *process.appimage;
    return t;
  }
  fs::path bin = process.binary_dir.lexically_normal();
  if (bin.empty() || !bin.is_absolute()) return util::fail("the running executable's directory is unknown");
  fs::path resources = (bin / fs::path(resource_dir_rel)).lexically_normal();
  fs::path root;
  auto b = bin.begin();
  auto r = resources.begin();
  // The installation root is the longest common beginning of the two directories. /opt/app/bin and
  // /opt/app/lib/app give /opt/app. /usr/bin and /usr/lib/app give /usr, which is refused as
  // shared.
  for (; b != bin.end() && r != resources.end() && *b == *r; ++b, ++r) root /= *b;
  if (is_shared_directory(root, home)) return util::fail(not_alone(root));
  t.kind = InstallTarget::Kind::Directory;
  t.path = root;
  if (!process.executable.empty()) {
    fs::path rel = process.executable.lexically_normal().lexically_relative(root);
    // /opt/app/bin/app below /opt/app becomes bin/app. An executable outside the root would begin
    // with "..", so required_file stays empty and the test run is left out.
    if (!rel.empty() && *rel.begin() != "..") t.required_file = rel;
  }
  return t;
}

util::Result<InstallTarget> default_install_target(const ProcessInfo& process) {
  return default_install_target(process, build_config::RESOURCE_DIR_REL, std::getenv("HOME"));
}

}  // namespace framework::updater
