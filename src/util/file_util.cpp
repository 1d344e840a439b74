#include "util/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "util/text.h"

namespace util {

std::atomic<uint64_t> TMP_COUNTER{0};

namespace {

namespace fs = std::filesystem;

// A stale temporary file of the same name (left by a crashed process that had our pid) or
// a planted link makes the exclusive create fail; the next counter value is tried then,
// a bounded number of times.
constexpr int kTempCreateAttempts = 16;

// Whether an entry stands at the path; a link counts as itself, dangling or not.
bool entry_exists(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

int close_fd(int fd) {
  // On Linux the descriptor is released even when close reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  (void)::close(fd);
}

}  // namespace

int write_all(int fd, std::string_view data, bool sync) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  while (sync && ::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

fs::path atomic_write_temp_path(const fs::path& target, uint64_t counter) {
  return target.parent_path() / temp_name_for(target.filename().native(), ::getpid(), counter);
}

Status atomic_write(const fs::path& target, std::string_view contents, Durability durability) {
  const bool sync = durability == Durability::Synced;
  const fs::path parent = target.parent_path();
  if (parent.empty() || !target.has_relative_path())
    return fail(fmt::format("cannot atomically write to a path without a parent directory: {}",
                            quoted(target)));
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..")
    return fail(fmt::format("path has no file name: {}", quoted(target)));

  const std::string write_context = fmt::format("failed writing temp file for {}", quoted(target));

  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kTempCreateAttempts; ++attempt) {
    tmp = atomic_write_temp_path(target, TMP_COUNTER.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return fail(Error::from_errno(errno).context(write_context));

  int err = write_all(fd, contents, sync);
  int close_err = close_fd(fd);
  if (err == 0) err = close_err;
  if (err != 0) {
    (void)::unlink(tmp.c_str());
    return fail(Error::from_errno(err).context(write_context));
  }

  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    (void)::unlink(tmp.c_str());
    return fail(Error::from_errno(err).context(
        fmt::format("failed renaming temp file into place for {}", quoted(target))));
  }

  if (sync) sync_directory(parent);
  return {};
}

fs::path numbered(const fs::path& path, unsigned n) {
  fs::path out = path;
  out.replace_filename(fmt::format("{}.{}", path.filename().native(), n));
  return out;
}

Status rename_replacing(const fs::path& from, const fs::path& to) {
  if (entry_exists(to)) (void)::unlink(to.c_str());
  if (::rename(from.c_str(), to.c_str()) != 0) return fail_errno(errno);
  return {};
}

Status rotate_log(const fs::path& path, unsigned keep) {
  if (keep == 0 || !entry_exists(path)) return {};
  for (unsigned i = keep - 1; i >= 1; --i) {
    fs::path older = numbered(path, i);
    if (entry_exists(older)) (void)rename_replacing(older, numbered(path, i + 1));
  }
  fs::path first = numbered(path, 1);
  if (auto r = rename_replacing(path, first); !r)
    return fail(std::move(r.error())
                    .context(fmt::format("failed rotating log {} -> {}", quoted(path), quoted(first))));
  return {};
}

Status create_dir_all(const fs::path& path) {
  if (path.empty()) return {};
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  struct stat st;
  if (err == EEXIST) {
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail_errno(err);
  }
  if (err != ENOENT) return fail_errno(err);
  // A missing ancestor: create the parents, then this one (another process may race us).
  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return fail_errno(err);
  if (auto r = create_dir_all(parent); !r) return r;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  err = errno;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail_errno(err);
}

Result<UniqueFd> open_regular_file_at(int dir_fd, const fs::path& name, FileAccess access,
                                      const RegularFileOptions& options) {
  // O_NONBLOCK: a FIFO without a writer (or reader) never holds the open up.
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  switch (access) {
    case FileAccess::Read: flags |= O_RDONLY; break;
    case FileAccess::Append: flags |= O_WRONLY | O_APPEND; break;
    // Emptied only after the checks below: O_TRUNC would act on whatever stands there.
    case FileAccess::Truncate: flags |= O_WRONLY; break;
  }
  if (!options.follow_links || options.create_mode) flags |= O_NOFOLLOW;
  if (options.create_mode) flags |= O_CREAT;
  if (options.exclusive) flags |= O_CREAT | O_EXCL;
  const mode_t mode = options.create_mode.value_or(0600);

  int raw = ::openat(dir_fd, name.c_str(), flags, mode);
  if (raw < 0) {
    // A FIFO without a reader or a socket, opened for writing.
    if (errno == ENXIO) return fail(Error::with_os_error("not a regular file", ENOTSUP));
    return fail_errno(errno);
  }
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail_errno(errno);
  if (S_ISDIR(st.st_mode)) return fail_errno(EISDIR);
  if (!S_ISREG(st.st_mode)) return fail(Error::with_os_error("not a regular file", ENOTSUP));
  if (options.owner_only && st.st_uid != ::geteuid())
    return fail(Error::with_os_error("file is not owned by this user", EPERM));
  // A second name may be any file of ours elsewhere (a hard link to ~/notes.txt): what is
  // written here would land there too. Reading through it writes nothing, so only a
  // writing open refuses it. A file this open has just made has the one name.
  if (access != FileAccess::Read && st.st_nlink > 1)
    return fail(Error::with_os_error("file has a second name (a hard link)", EMLINK));
  const int status_flags = ::fcntl(fd.get(), F_GETFL);
  if (status_flags < 0 || ::fcntl(fd.get(), F_SETFL, status_flags & ~O_NONBLOCK) != 0) return fail_errno(errno);
  if (access == FileAccess::Truncate && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) return fail_errno(errno);
  return fd;
}

Result<UniqueFd> open_regular_file(const fs::path& path, FileAccess access, const RegularFileOptions& options) {
  return open_regular_file_at(AT_FDCWD, path, access, options);
}

namespace {

// The error of a read beyond its bound (kind EFBIG: see read_all).
Error too_large(std::size_t max_bytes) {
  return Error::with_os_error(fmt::format("file is larger than {} bytes", max_bytes), EFBIG);
}

}  // namespace

bool is_refused_entry(const Error& error) {
  switch (error.os_error()) {
    case ELOOP:
    case EISDIR:
    case ENOTSUP:
    case EMLINK:
    case EPERM: return true;
    default: return false;
  }
}

Result<std::string> read_all(int fd, std::size_t max_bytes) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno);
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > max_bytes) return fail(too_large(max_bytes));
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<std::string> read_file(const fs::path& path, const ReadOptions& options) {
  RegularFileOptions open_options;
  open_options.follow_links = options.follow_links;
  open_options.owner_only = options.owner_only;
  auto opened = open_regular_file(path, FileAccess::Read, open_options);
  if (!opened) return fail(std::move(opened.error()));
  const int fd = opened->get();

  struct stat st;
  if (::fstat(fd, &st) != 0) return fail_errno(errno);
  const std::size_t limit = options.max_bytes;
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > limit)
    return fail(too_large(limit));

  return read_all(fd, limit);
}

}  // namespace util
