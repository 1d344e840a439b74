#include "platform/python_env/copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "logging/log.h"
#include "util/file_util.h"
#include "util/text.h"

namespace fs = std::filesystem;
using util::UniqueFd;

namespace platform::python_env::copy {
namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::platform::python_env::copy";

fs::file_type type_of_mode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return fs::file_type::regular;
    case S_IFDIR: return fs::file_type::directory;
    case S_IFLNK: return fs::file_type::symlink;
    case S_IFIFO: return fs::file_type::fifo;
    case S_IFSOCK: return fs::file_type::socket;
    case S_IFCHR: return fs::file_type::character;
    case S_IFBLK: return fs::file_type::block;
    default: return fs::file_type::unknown;
  }
}

std::optional<fs::file_type> type_of_dirent(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return fs::file_type::regular;
    case DT_DIR: return fs::file_type::directory;
    case DT_LNK: return fs::file_type::symlink;
    case DT_FIFO: return fs::file_type::fifo;
    case DT_SOCK: return fs::file_type::socket;
    case DT_CHR: return fs::file_type::character;
    case DT_BLK: return fs::file_type::block;
    default: return std::nullopt;  // DT_UNKNOWN: the file system does not say
  }
}

// What the copy refuses to open: reading a FIFO blocks until a writer comes, and
// sockets and devices have no contents to copy.
const char* special_kind(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::socket: return "a socket";
    case fs::file_type::character: return "a character device";
    case fs::file_type::block: return "a block device";
    default: return nullptr;
  }
}

util::Error refusal(const char* kind) {
  return util::Error::with_os_error(
      fmt::format("refusing to copy {} (only regular files, directories and symbolic links are copied)", kind),
      ENOTSUP);
}

util::Error errno_error(int err) { return util::Error::from_errno(err); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Said once per run: a copy went by reads and writes.
void note_plain_copy(int err) {
  LOG_DEBUG_ONCE("copy_file_range cannot copy here ({}); copying with read and write instead",
                 util::Error::from_errno(err));
}

// Copies the bytes from one descriptor to the other: copy_file_range where the kernel and
// the file systems allow it, else plain reads and writes. `size` is the source's size as
// opened: some kernels (Linux 5.3 to 5.18, across file systems) answer 0 at once for a
// file that is not empty, which then is no end of file. An answer of 0 after some bytes
// is the end.
util::Status copy_bytes(int in, int out, off_t size) {
  bool moved = false;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      moved = true;
      continue;
    }
    if (n == 0) {
      if (moved || size == 0) return {};
      LOG_DEBUG_ONCE(
          "copy_file_range copied nothing of a file that is not empty (Linux 5.3 to 5.18 across file systems); "
          "copying with read and write instead");
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM ||
        errno == EBADF) {
      note_plain_copy(errno);
      break;
    }
    return util::fail_errno(errno);
  }
  // Whatever copy_file_range moved before it gave up already advanced both offsets.
  static constexpr std::size_t BUF = 128 * 1024;
  std::unique_ptr<char[]> buf(new char[BUF]);
  for (;;) {
    ssize_t n = ::read(in, buf.get(), BUF);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::fail_errno(errno);
    }
    if (n == 0) return {};
    const char* p = buf.get();
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return util::fail_errno(errno);
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}

// The destination file, opened to write and emptied through the one opener: made 0600
// when nothing stands there, else a regular file, never a link followed. A file there
// with a second name is never written through: its name here is removed and the file
// made anew, so that the other name keeps its contents.
util::Result<UniqueFd> open_destination(const fs::path& to) {
  util::RegularFileOptions options;
  options.create_mode = 0600;
  options.owner_only = false;
  auto opened = util::open_regular_file(to, util::FileAccess::Truncate, options);
  if (opened || opened.error().os_error() != EMLINK) return opened;
  if (::unlink(to.c_str()) != 0) return util::fail_errno(errno);
  options.exclusive = true;
  return util::open_regular_file(to, util::FileAccess::Truncate, options);
}

// Contents and permission bits of a regular file onto `to`, overwriting a regular file
// there. Neither end is opened through a link, and nothing blocks on a special file that
// took an entry's place in the meantime.
util::Status copy_regular_file(const fs::path& from, const fs::path& to) {
  int in_fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in_fd < 0) return util::fail_errno(errno);
  UniqueFd in(in_fd);
  struct stat st;
  if (::fstat(in.get(), &st) != 0) return util::fail_errno(errno);
  if (const char* kind = special_kind(type_of_mode(st.st_mode))) return util::fail(refusal(kind));
  if (!S_ISREG(st.st_mode)) return util::fail_errno(S_ISDIR(st.st_mode) ? EISDIR : ENOTSUP);

  auto out = open_destination(to);
  if (!out) return util::fail(std::move(out.error()));
  if (auto copied = copy_bytes(in.get(), out->get(), st.st_size); !copied) return copied;
  if (::fchmod(out->get(), st.st_mode & 07777) != 0) return util::fail_errno(errno);
  if (::close(out->release()) != 0 && errno != EINTR) return util::fail_errno(errno);
  return {};
}

util::Status recreate_symlink(const fs::path& entry, const fs::path& target) {
  std::error_code ec;
  fs::path text = fs::read_symlink(entry, ec);
  if (ec) {
    return util::fail(
        errno_error(ec.value()).context(fmt::format("Failed to read symlink target of {}", util::quoted(entry))));
  }
  std::optional<Blocked> blocked;
  struct stat st;
  if (::lstat(target.c_str(), &st) == 0) {
    if (auto removed = remove_entry(target, type_of_mode(st.st_mode)); !removed)
      blocked = Blocked::removal_failed(std::move(removed.error()));
  } else if (errno != ENOENT) {
    blocked = Blocked::inspection_failed(errno_error(errno));
  }
  if (::symlink(text.c_str(), target.c_str()) != 0) {
    return util::fail(errno_error(errno).context(link_context("symlink", target, blocked)));
  }
  return {};
}

}  // namespace

util::Status copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  if (auto cleared = clear_mismatched_dest(destination, true); !cleared) return cleared;
  if (auto created = util::create_dir_all(destination); !created) {
    return util::fail(std::move(created.error())
                          .context(fmt::format("Failed to create destination directory {}", util::quoted(destination))));
  }

  int fd = ::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* raw = fd < 0 ? nullptr : ::fdopendir(fd);
  if (raw == nullptr) {
    int err = errno;
    if (fd >= 0) ::close(fd);
    return util::fail(
        errno_error(err).context(fmt::format("Failed to read source directory {}", util::quoted(source))));
  }
  std::unique_ptr<DIR, DirCloser> dir(raw);

  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) {
        return util::fail(
            errno_error(errno).context(fmt::format("Failed to read a directory entry in {}", util::quoted(source))));
      }
      break;
    }
    const char* name = ent->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;

    const fs::path entry = source / name;
    const fs::path target = destination / name;
    std::optional<fs::file_type> type = type_of_dirent(ent->d_type);
    if (!type) {
      struct stat st;
      if (::lstat(entry.c_str(), &st) != 0) {
        return util::fail(
            errno_error(errno).context(fmt::format("Failed to read file type of {}", util::quoted(entry))));
      }
      type = type_of_mode(st.st_mode);
    }

    if (*type == fs::file_type::directory) {
      if (auto copied = copy_dir_recursive(entry, target); !copied) return copied;
    } else if (*type == fs::file_type::symlink) {
      if (auto linked = recreate_symlink(entry, target); !linked) return linked;
    } else {
      auto fail_copy = [&](util::Error e) {
        return util::fail(
            std::move(e).context(fmt::format("Failed to copy {} to {}", util::quoted(entry), util::quoted(target))));
      };
      if (const char* kind = special_kind(*type)) return fail_copy(refusal(kind));
      if (auto cleared = clear_mismatched_dest(target, false); !cleared) return cleared;
      if (auto copied = copy_regular_file(entry, target); !copied) return fail_copy(std::move(copied.error()));
    }
  }
  return {};
}

util::Status clear_mismatched_dest(const fs::path& path, bool want_dir) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return util::fail(
        errno_error(errno).context(fmt::format("Failed to inspect existing entry at {}", util::quoted(path))));
  }
  const bool is_link = S_ISLNK(st.st_mode);
  const bool is_dir = S_ISDIR(st.st_mode);
  if (!is_link && is_dir == want_dir) return {};
  if (auto removed = remove_entry(path, type_of_mode(st.st_mode)); !removed) {
    return util::fail(std::move(removed.error())
                          .context(fmt::format("Failed to remove stale entry at {} before copying over it",
                                               util::quoted(path))));
  }
  return {};
}

util::Status remove_entry(const fs::path& path, fs::file_type type) {
  if (type == fs::file_type::directory) {
    std::error_code ec;
    fs::remove_all(path, ec);  // links inside are removed, never followed
    if (ec) return util::fail(errno_error(ec.value()));
    return {};
  }
  if (type == fs::file_type::symlink) {
    if (::unlink(path.c_str()) == 0) return {};
    int unlink_err = errno;
    if (::rmdir(path.c_str()) == 0) return {};
    return util::fail(errno_error(unlink_err));
  }
  if (::unlink(path.c_str()) != 0) return util::fail(errno_error(errno));
  return {};
}

std::string link_context(std::string_view kind, const fs::path& path, const std::optional<Blocked>& reason) {
  std::string text = fmt::format("Failed to create {} at {}", kind, util::quoted(path));
  if (!reason) return text;
  switch (reason->kind) {
    case Blocked::Kind::RemovalFailed:
      return fmt::format("{}; the existing entry there could not be removed first: {}", text, reason->error);
    case Blocked::Kind::InspectionFailed:
      return fmt::format(
          "{}; whether anything was already there could not be inspected first, so no removal was attempted: {}",
          text, reason->error);
  }
  return text;
}

}  // namespace platform::python_env::copy
