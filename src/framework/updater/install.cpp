#include "framework/updater/install.h"
#include "platform/process/process.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "korvane/build_config.h"
#include "logging/log.h"
#include "util/text.h"

namespace framework::updater {

namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::framework::updater";
constexpr int kMaxLinkHops = 40;

namespace fs = std::filesystem;

std::atomic<std::uint64_t> g_staging_counter{0};

using Fd = platform::process::UniqueFd;

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

using Components = std::vector<std::string>;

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

mode_t file_mode(mode_t archived) { return (archived & 0755) | 0600; }
mode_t dir_mode(mode_t archived) { return (archived & 0755) | 0700; }

class Extractor {
 public:
  Extractor(int root_fd, const ExtractLimits& limits) : root_(root_fd), limits_(limits) {}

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
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return util::fail(archive_failure(a.get()));
      if (++entries_ > limits_.max_entries)
        return util::fail(fmt::format("the update archive holds more than {} entries", limits_.max_entries));
      if (auto st = unpack(a.get(), entry); !st) return st;
    }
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
    Fd cur(::openat(root_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (cur.get() < 0) return util::fail(util::Error::last_os_error());
    for (std::size_t i = 0; i < n; ++i) {
      const char* c = comps[i].c_str();
      if (create && ::mkdirat(cur.get(), c, 0755) != 0 && errno != EEXIST)
        return util::fail(util::Error::last_os_error().context(fmt::format("cannot create {}", util::quoted(join(comps, i + 1)))));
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
    if (::fchmod(dir->get(), dir_mode(mode)) != 0)
      return util::fail(refuse(name, util::Error::last_os_error().message()));
    return {};
  }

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
    bool sized = archive_entry_size_is_set(entry);
    std::uint64_t size = sized ? static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry))) : 0;
    if (sized)
      if (auto st = count_bytes(size); !st) return st;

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
      if (sized && end > size) return util::fail(refuse(name, "more data than the entry's size"));
      if (!sized)
        if (auto st = count_bytes(len); !st) return st;
      const char* p = static_cast<const char*>(buf);
      std::size_t done = 0;
      while (done < len) {
        ssize_t n = ::pwrite(fd.get(), p + done, len - done, static_cast<off_t>(offset + done));
        if (n < 0) {
          if (errno == EINTR) continue;
          return util::fail(refuse(name, util::Error::last_os_error().message()));
        }
        done += static_cast<std::size_t>(n);
      }
    }
    if (sized && ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
      return util::fail(refuse(name, util::Error::last_os_error().message()));
    if (::fchmod(fd.get(), file_mode(archive_entry_perm(entry))) != 0)
      return util::fail(refuse(name, util::Error::last_os_error().message()));
    if (archive_entry_mtime_is_set(entry)) {
      timespec times[2] = {{0, UTIME_OMIT},
                           {static_cast<time_t>(archive_entry_mtime(entry)), archive_entry_mtime_nsec(entry)}};
      (void)::futimens(fd.get(), times);
    }
    if (::close(fd.release()) != 0) return util::fail(refuse(name, util::Error::last_os_error().message()));
    return {};
  }

  util::Status unpack_symlink(const std::string& name, const Components& comps, const char* target) {
    if (!target || !*target) return util::fail(refuse(name, "a symbolic link without a target"));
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
    auto tparent = open_dir(*tcomps, tcomps->size() - 1, false);
    if (!tparent) return util::fail(not_file());
    struct stat st {};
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
      struct stat st {};
      if (::fstatat(root_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail_with("points at nothing in the archive");
      if (S_ISLNK(st.st_mode)) {
        if (++hops > kMaxLinkHops) return fail_with("loops");
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        ssize_t n = ::readlinkat(root_, path.c_str(), target.data(), target.size());
        if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return fail_with("cannot be read");
        target.resize(static_cast<std::size_t>(n));
        if (first_target.empty()) first_target = target;
        if (target.empty() || target.front() == '/') return fail_with("leads out of the archive");
        resolved.pop_back();
        std::deque<std::string> parts;
        std::string_view rest = target;
        while (true) {
          auto slash = rest.find('/');
          parts.emplace_back(rest.substr(0, slash));
          if (slash == std::string_view::npos) break;
          rest.remove_prefix(slash + 1);
        }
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
  std::uint64_t bytes_ = 0;
  std::uint64_t entries_ = 0;
  std::vector<std::pair<std::string, Components>> links_;
};

util::Status remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return util::fail(util::Error::from_errno(ec.value()));
  return {};
}

void remove_quietly(const fs::path& p) {
  if (auto st = remove_tree(p); !st)
    LOG_WARN("Could not remove {}: {}", util::quoted(p), st.error());
}

bool exchange_unsupported(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

util::Status swap_directory(const fs::path& staging, const fs::path& target) {
  if (::syscall(SYS_renameat2, AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    // The staging path now holds the previous installation.
    remove_quietly(staging);
    return {};
  }
  int err = errno;
  if (!exchange_unsupported(err))
    return util::fail(util::Error::from_errno(err).context(fmt::format("cannot put the new installation in place of {}", util::quoted(target))));

  fs::path old = target.parent_path() /
                 fmt::format(".{}.old-{}-{}", target.filename().string(), ::getpid(), g_staging_counter.fetch_add(1));
  if (::rename(target.c_str(), old.c_str()) != 0)
    return util::fail(util::Error::last_os_error().context(fmt::format("cannot move {} aside", util::quoted(target))));
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    util::Error e = util::Error::last_os_error();
    if (::rename(old.c_str(), target.c_str()) != 0)
      LOG_ERROR("Could not move the previous installation back from {} to {}: {}", util::quoted(old),
                util::quoted(target), util::Error::last_os_error());
    return util::fail(std::move(e).context(fmt::format("cannot put the new installation in place of {}", util::quoted(target))));
  }
  remove_quietly(old);
  return {};
}

// The single regular file unpacked into the staging directory.
util::Result<std::string> single_file(int dir_fd) {
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::fail(util::Error::last_os_error());
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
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
  if (names.size() != 1)
    return util::fail(fmt::format("the update archive must hold exactly one file, not {} entries", names.size()));
  struct stat st {};
  if (::fstatat(dir_fd, names[0].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
    return util::fail(fmt::format("the update archive must hold exactly one file; {} is not one", util::quoted(names[0])));
  return names[0];
}

bool is_shared_directory(const fs::path& dir, const char* home) {
  fs::path d = dir.lexically_normal();
  std::vector<fs::path> parts(d.begin(), d.end());
  // "/" and "/usr", "/opt", ... (a root and at most one name)
  if (parts.size() <= 2) return true;
  if (d == fs::path("/usr/local")) return true;
  if (home && *home == '/') {
    fs::path h = fs::path(home).lexically_normal();
    if (d == h || d == h / ".local") return true;
  }
  return false;
}

}  // namespace

util::Status extract_archive(std::string_view archive_bytes, const fs::path& dest, const ExtractLimits& limits) {
  Fd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0)
    return util::fail(util::Error::last_os_error().context(fmt::format("cannot open {}", util::quoted(dest))));
  Extractor extractor(root.get(), limits);
  return extractor.run(archive_bytes);
}

util::Status install_archive(std::string_view archive_bytes, const InstallTarget& target, const ExtractLimits& limits) {
  std::error_code ec;
  fs::path real = fs::canonical(target.path, ec);
  if (ec)
    return util::fail(util::Error::from_errno(ec.value()).context(fmt::format("cannot find the installation {}", util::quoted(target.path))));
  struct stat tst {};
  if (::stat(real.c_str(), &tst) != 0) return util::fail(util::Error::last_os_error());
  bool is_dir_target = target.kind == InstallTarget::Kind::Directory;
  if (is_dir_target ? !S_ISDIR(tst.st_mode) : !S_ISREG(tst.st_mode))
    return util::fail(fmt::format("the installation {} is not a {}", util::quoted(real), is_dir_target ? "directory" : "file"));
  if (real.parent_path() == real) return util::fail("refusing to replace the root directory");

  fs::path staging = real.parent_path() / fmt::format(".{}.update-{}-{}", real.filename().string(), ::getpid(),
                                                      g_staging_counter.fetch_add(1));
  if (::mkdir(staging.c_str(), 0700) != 0)
    return util::fail(util::Error::last_os_error().context(fmt::format("cannot create the staging directory {}", util::quoted(staging))));
  LOG_DEBUG("Unpacking the update into {}", util::quoted(staging));

  auto fail_clean = [&](util::Error e) {
    remove_quietly(staging);
    return util::fail(std::move(e));
  };
  Fd staging_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (staging_fd.get() < 0) return fail_clean(util::Error::last_os_error());
  {
    Extractor extractor(staging_fd.get(), limits);
    if (auto st = extractor.run(archive_bytes); !st) return fail_clean(std::move(st.error()));
  }

  if (is_dir_target) {
    if (!target.required_file.empty()) {
      struct stat rst {};
      if (::fstatat(staging_fd.get(), target.required_file.c_str(), &rst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(rst.st_mode))
        return fail_clean(util::Error(fmt::format("the update archive holds no file {}", util::quoted(target.required_file))));
    }
    if (::fchmod(staging_fd.get(), dir_mode(tst.st_mode)) != 0) return fail_clean(util::Error::last_os_error());
    (void)::syncfs(staging_fd.get());
    staging_fd.reset();
    if (auto st = swap_directory(staging, real); !st) return fail_clean(std::move(st.error()));
    LOG_DEBUG("Replaced {} with the update", util::quoted(real));
    return {};
  }

  auto file = single_file(staging_fd.get());
  if (!file) return fail_clean(std::move(file.error()));
  if (::fchmodat(staging_fd.get(), file->c_str(), 0755, 0) != 0) return fail_clean(util::Error::last_os_error());
  (void)::syncfs(staging_fd.get());
  if (::renameat(staging_fd.get(), file->c_str(), AT_FDCWD, real.c_str()) != 0)
    return fail_clean(util::Error::last_os_error().context(fmt::format("cannot put the new file in place of {}", util::quoted(real))));
  staging_fd.reset();
  remove_quietly(staging);
  LOG_DEBUG("Replaced {} with the update", util::quoted(real));
  return {};
}

util::Result<InstallTarget> default_install_target(const ProcessInfo& process, std::string_view resource_dir_rel,
                                                   const char* appimage, const char* home) {
  if (process.error) return util::fail(process.error->context("the running executable is unknown"));
  if (appimage && *appimage == '/') {
    InstallTarget t;
    t.kind = InstallTarget::Kind::File;
    t.path = appimage;
    return t;
  }
  fs::path bin = process.binary_dir.lexically_normal();
  if (bin.empty() || !bin.is_absolute()) return util::fail("the running executable's directory is unknown");
  fs::path resources = (bin / fs::path(resource_dir_rel)).lexically_normal();
  fs::path root;
  auto b = bin.begin();
  auto r = resources.begin();
  for (; b != bin.end() && r != resources.end() && *b == *r; ++b, ++r) root /= *b;
  if (is_shared_directory(root, home))
    return util::fail(fmt::format("refusing to update in place: {} is not a directory of this application alone",
                                  util::quoted(root)));
  InstallTarget t;
  t.kind = InstallTarget::Kind::Directory;
  t.path = root;
  if (!process.executable.empty()) {
    fs::path rel = process.executable.lexically_normal().lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") t.required_file = rel;
  }
  return t;
}

util::Result<InstallTarget> default_install_target(const ProcessInfo& process) {
  return default_install_target(process, build_config::RESOURCE_DIR_REL, std::getenv("APPIMAGE"), std::getenv("HOME"));
}

}  // namespace framework::updater
