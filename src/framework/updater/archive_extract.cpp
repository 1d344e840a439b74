/*
 * Unpacks a tar or zip archive held in memory beneath an already opened directory. Extractor::run
 * reads the entries in order, unpack checks each name and picks the handler for its type, and the
 * handlers reach directories through open_dir, which walks down from the root descriptor without
 * following links. Entry and byte totals build up over the whole archive and are held against
 * ExtractLimits. Symbolic links are created as they come but checked after the last entry. The
 * first error stops the run and leaves what was already unpacked in place, so a failed destination
 * holds a partial tree.
 */
#include "framework/updater/archive_extract.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/text.h"
#include "util/unique_fd.h"

namespace framework::updater {

namespace {

// The 41st link met while resolving one path counts as a loop, which ends cycles such as a -> b ->
// a.
constexpr int kMaxLinkHops = 40;

namespace fs = std::filesystem;

using Fd = util::UniqueFd;
using detail::dir_mode;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

using Components = std::vector<std::string>;

// Joins the first n components: {a, b, c} with n = 2 gives "a/b". Nothing to join gives ".", which
// the *at calls take as the root itself.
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
  // "a/./b//c/" yields {a, b, c}, and "./" yields an empty list, which callers treat as the
  // archive's root. Any ".." is refused, even in "a/../b" where it would stay inside.
  if (!name.empty() && name.front() == '/') return util::fail("absolute path");
  Components comps;
  while (!name.empty()) {
    auto slash = name.find('/');
    std::string_view c = name.substr(0, slash);
    if (c == "..") return util::fail("\"..\" in the path");
    if (!c.empty() && c != ".") comps.emplace_back(c);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return comps;
}

// Keeps the owner's read and write access and drops setuid, setgid, sticky and write access for
// others: 04777 becomes 0755, 0444 becomes 0644.
mode_t file_mode(mode_t archived) { return (archived & 0755) | 0600; }

// Serves one archive: the counters and the list of links are not reset between runs. The root
// descriptor is borrowed and must stay open until run returns.
class Extractor {
 public:
  Extractor(int root_fd, const ExtractLimits& limits, std::function<void()> after_first_entry = {})
      : root_(root_fd), limits_(limits), after_first_entry_(std::move(after_first_entry)) {}

  util::Status run(std::string_view data) {
    std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
    if (!a) return util::fail("could not create an archive reader");
    archive_read_support_format_tar(a.get());
    archive_read_support_format_zip(a.get());
    archive_read_support_filter_none(a.get());
    archive_read_support_filter_gzip(a.get());
    archive_read_support_filter_bzip2(a.get());
    archive_read_support_filter_xz(a.get());
    if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK)
      return util::fail(archive_failure(a.get()));

    for (;;) {
      archive_entry* entry = nullptr;
      int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      // ARCHIVE_WARN still delivers a usable entry, so it is handled like success.
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return util::fail(archive_failure(a.get()));
      // Counted before unpacking, so with a limit of 3 the fourth header fails without touching
      // the disk. Entries of every type count, the root's own included.
      if (++entries_ > limits_.max_entries)
        return util::fail(fmt::format("the update archive holds more than {} entries", limits_.max_entries));
      if (auto st = unpack(a.get(), entry); !st) return st;
      if (entries_ == 1 && after_first_entry_) after_first_entry_();
    }
    // A link may name an entry that comes later in the archive, so its target can be judged only
    // once everything is in place. Until then open_dir refuses to pass through links, so no entry
    // is written by way of an unchecked one.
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
    // Opens a fresh descriptor for the root, so that cur can be replaced and closed while root_
    // stays open.
    Fd cur(::openat(root_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0) return util::fail(util::Error::last_os_error());
    for (std::size_t i = 0; i < n; ++i) {
      const char* c = comps[i].c_str();
      // An existing name is accepted here whatever it is; the openat below decides whether it is a
      // real directory.
      if (create && ::mkdirat(cur.get(), c, 0755) != 0 && errno != EEXIST)
        return util::fail(util::Error::last_os_error().context(fmt::format("cannot create {}", util::quoted(join(comps, i + 1)))));
      // O_NOFOLLOW guards only the last component of a path. Opening one component per call
      // therefore makes it hold at every depth.
      Fd next(::openat(cur.get(), c, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) {
        // Saved at once, because building the messages may change errno.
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
    // Written as a subtraction because bytes_ + n could wrap around. With a limit of 100 and 70
    // counted, n = 30 passes (70 > 70 is false) and n = 31 fails (70 > 69).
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

    // Tested before the type, since a hard link entry can also report itself as a regular file.
    if (const char* hardlink = archive_entry_hardlink(entry)) return unpack_hardlink(name, *comps, hardlink);

    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR: return unpack_dir(name, *comps, archive_entry_perm(entry));
      case AE_IFREG: return unpack_file(a, entry, name, *comps);
      case AE_IFLNK: return unpack_symlink(name, *comps, archive_entry_symlink(entry));
      default: return util::fail(refuse(name, "unsupported entry type (only files, directories and links)"));
    }
  }

  util::Status unpack_dir(const std::string& name, const Components& comps, mode_t mode) {
    if (comps.empty()) return {};  // the archive's own root
    auto dir = open_dir(comps, comps.size(), true);
    if (!dir) return util::fail(refuse(name, dir.error().chain()));
    // Set explicitly because mkdirat's mode is subject to the umask and the directory may already
    // exist, made for an earlier child. A repeated directory entry is accepted, and the last mode
    // wins.
    if (::fchmod(dir->get(), dir_mode(mode)) != 0)
      return util::fail(refuse(name, util::Error::last_os_error().message()));
    return {};
  }

  // Opens everything but the last component, creating what is missing. Callers then act on that
  // last name relative to the descriptor, so the path is not resolved a second time.
  util::Result<Fd> parent_of(const std::string& name, const Components& comps) {
    if (comps.empty()) return util::fail(refuse(name, "the entry names the archive's root"));
    auto dir = open_dir(comps, comps.size() - 1, true);
    if (!dir) return util::fail(refuse(name, dir.error().chain()));
    return dir;
  }

  static util::Error create_error(const std::string& name, int err) {
    if (err == EEXIST) return refuse(name, "a second entry of the same name");
    return refuse(name, util::Error::from_errno(err).message());
  }

  util::Status unpack_file(archive* a, archive_entry* entry, const std::string& name, const Components& comps) {
    auto parent = parent_of(name, comps);
    if (!parent) return util::fail(std::move(parent.error()));
    // Some entries carry no size in their header. A known size is charged to the byte limit before
    // the file is created; otherwise each block is charged as it arrives.
    bool sized = archive_entry_size_is_set(entry);
    std::uint64_t size = sized ? static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry))) : 0;
    if (sized)
      if (auto st = count_bytes(size); !st) return st;

    // O_EXCL makes an existing name fail, links included, so no entry replaces an earlier one. The
    // file stays private to the owner until its final mode is set below.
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
      auto end = static_cast<std::uint64_t>(offset) + len;
      // For a size of 4600, a block of 512 bytes at offset 4096 ends at 4608 and is refused.
      if (sized && end > size) return util::fail(refuse(name, "more data than the entry's size"));
      if (!sized)
        if (auto st = count_bytes(len); !st) return st;
      const char* p = static_cast<const char*>(buf);
      std::size_t done = 0;
      while (done < len) {
        // Blocks carry their own offsets and may leave gaps, hence pwrite. The loop continues
        // after short writes and retries interrupted ones.
        ssize_t n = ::pwrite(fd.get(), p + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return util::fail(refuse(name, util::Error::last_os_error().message()));
        }
        done += static_cast<std::size_t>(n);
      }
    }
    // Gives a sparse file its full length when its last block ends early: with size 10000 and data
    // up to 8192, the rest reads as zeros.
    if (sized && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
      return util::fail(refuse(name, util::Error::last_os_error().message()));
    if (::fchmod(fd.get(), file_mode(archive_entry_perm(entry))) != 0)
      return util::fail(refuse(name, util::Error::last_os_error().message()));
    // Done after the writes, which would otherwise update the time again. The access time is left
    // alone, and a failure is ignored because the contents do not depend on it.
    if (archive_entry_mtime_is_set(entry)) {
      timespec times[2] = {{0, UTIME_OMIT},
                           {static_cast<time_t>(archive_entry_mtime(entry)), archive_entry_mtime_nsec(entry)}};
      (void)::futimens(fd.get(), times);
    }
    // A file system may report a failed write only at close, so the result counts. release() gives
    // up ownership first, so that Fd does not close the number again.
    if (::close(fd.release()) != 0) return util::fail(refuse(name, util::Error::last_os_error().message()));
    return {};
  }

  util::Status unpack_symlink(const std::string& name, const Components& comps, const char* target) {
    if (!target || !*target) return util::fail(refuse(name, "a symbolic link without a target"));
    // An absolute target can be refused at once; a relative one is created as written and left to
    // check_link.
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
    // A hard link's target is a path from the archive's root, not from the link's own directory,
    // and obeys the same rules as entry names.
    auto tcomps = name_components(target_name);
    if (!tcomps)
      return util::fail(refuse(name, fmt::format("hard link to {}: {}", util::quoted(target_name), tcomps.error().message())));
    auto not_file = [&] {
      return refuse(name, fmt::format("hard link to {}, which is not a file unpacked before", util::quoted(target_name)));
    };
    if (tcomps->empty()) return util::fail(not_file());
    // Nothing is created on the target's side: a missing directory means the target was not
    // unpacked before.
    auto tparent = open_dir(*tcomps, tcomps->size() - 1, false);
    if (!tparent) return util::fail(not_file());
    struct stat st {};
    // The target is examined without following it, so a hard link to a symbolic link or a
    // directory is refused.
    if (::fstatat(tparent->get(), tcomps->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return util::fail(not_file());
    auto parent = parent_of(name, comps);
    if (!parent) return util::fail(std::move(parent.error()));
    // The new name shares the target's contents, mode and times, so nothing is added to the byte
    // count.
    if (::linkat(tparent->get(), tcomps->back().c_str(), parent->get(), comps.back().c_str(), 0) != 0)
      return util::fail(create_error(name, errno));
    return {};
  }

  // Follows the link at `comps` through the unpacked tree, never above its root.
  util::Status check_link(const std::string& name, const Components& comps) {
    // The walk moves names from pending to resolved. For a/b/l -> ../c it starts with resolved {a,
    // b} and pending {l}; reading l puts {.., c} in pending, ".." leaves {a}, and a/c must then
    // exist.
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
        // Climbing is checked at each step, so a path that leaves the root and comes back in is
        // refused as well.
        if (resolved.empty()) return fail_with("leads out of the archive");
        resolved.pop_back();
        continue;
      }
      resolved.push_back(c);
      std::string path = join(resolved, resolved.size());
      struct stat st {};
      // Every component before the last was already found to be a real directory, so only the last
      // can be a link here. A dangling link fails at this point.
      if (::fstatat(root_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_with("points at nothing in the archive");
      if (S_ISLNK(st.st_mode)) {
        if (++hops > kMaxLinkHops) return fail_with("loops");
        // One byte more than the reported length: if readlinkat fills the whole buffer, the target
        // may have been cut off, and it is refused.
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(root_, path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return fail_with("cannot be read");
        target.resize(static_cast<std::size_t>(n));
        if (first_target.empty()) first_target = target;
        if (target.empty() || target.front() == '/') return fail_with("leads out of the archive");
        // The link's own name is dropped because its target is relative to the directory that
        // holds it.
        resolved.pop_back();
        std::deque<std::string> parts;
        std::string_view rest = target;
        while (true) {
          auto slash = rest.find('/');
          parts.emplace_back(rest.substr(0, slash));
          if (slash == std::string_view::npos) break;
          rest.remove_prefix(slash + 1);
        }
        // The target's parts go ahead of what was still to come: if d -> x/y is met with f
        // pending, the queue becomes {x, y, f}.
        pending.insert(pending.begin(), parts.begin(), parts.end());
      } else if (!S_ISDIR(st.st_mode) && !pending.empty()) {
        // Something follows a file: the path cannot resolve, unless only "." remain.
        bool rest_empty = true;
        // A trailing slash leaves an empty part, so "file/" and "file/." pass, while "file/.." and
        // "file/x" do not.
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
  // Stays at or below max_bytes, which count_bytes relies on for its subtraction.
  std::uint64_t bytes_ = 0;
  std::uint64_t entries_ = 0;
  // The name as archived, for messages, and its cleaned components, for the walk.
  std::vector<std::pair<std::string, Components>> links_;
};

}  // namespace

namespace detail {

// The owner's full access is forced so that later entries can still be created inside: 0555
// becomes 0755.
mode_t dir_mode(mode_t archived) { return (archived & 0755) | 0700; }

// The caller keeps ownership of root_fd. The callback, when set, runs once, after the first entry
// has been unpacked successfully.
util::Status extract_archive_at(int root_fd, std::string_view archive_bytes, const ExtractLimits& limits,
                                const std::function<void()>& after_first_entry) {
  Extractor extractor(root_fd, limits, after_first_entry);
  return extractor.run(archive_bytes);
}

}  // namespace detail

util::Status extract_archive(std::string_view archive_bytes, const fs::path& dest, const ExtractLimits& limits) {
  // The destination must already exist and its last component must not be a link; it is not
  // created here.
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0)
    return util::fail(util::Error::last_os_error().context(fmt::format("cannot open {}", util::quoted(dest))));
  return detail::extract_archive_at(root.get(), archive_bytes, limits);
}

}  // namespace framework::updater
