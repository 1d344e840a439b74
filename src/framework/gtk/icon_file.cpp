/*
 * Turns raw RGBA pixels into PNG bytes and stores such bytes as the tray icon's file. encode_png
 * validates the image before encoding, while write_tray_icon takes finished PNG bytes, opens the
 * checked directory and passes its descriptor to write_atomically_at. File operations there are
 * relative to that descriptor, so they stay in the directory that was checked even if its path is
 * later changed. Failures come back as util errors, those of system calls with errno attached.
 */
#include "framework/gtk/icon_file.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "util/temp_name.h"

namespace korvane_gtk {

namespace fs = std::filesystem;
using framework::Image;

namespace {

// Images larger than this are refused: a tray icon is a few dozen pixels wide.
constexpr uint32_t MAX_ICON_SIDE = 1024;

util::Error os_error(std::string what, int err) { return util::Error::from_errno(err).context(std::move(what)); }

// Owns a descriptor and closes it on scope exit, so early error returns need no cleanup; release
// hands it over and leaves -1, which the destructor skips.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

}  // namespace

util::Status check_image(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.width > MAX_ICON_SIDE || image.height > MAX_ICON_SIDE)
    return util::fail(fmt::format("unusable tray image size {} x {}", image.width, image.height));
  // Widening to size_t first keeps the product out of 32-bit arithmetic; a 24 x 24 image must hold
  // 2304 bytes.
  if (image.rgba.size() != size_t(image.width) * image.height * 4)
    return util::fail(fmt::format("the tray image holds {} bytes, not {} x {} RGBA pixels", image.rgba.size(),
                                  image.width, image.height));
  return {};
}

util::Result<std::string> encode_png(const Image& image) {
  if (auto st = check_image(image); !st) return util::fail(st.error());
  // The pixbuf borrows the pixels; it is gone before this function returns.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width),
                                               int(image.height), int(image.width * 4), nullptr, nullptr);
  if (!pixbuf) return util::fail("cannot create a pixbuf for the tray image");
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  gboolean ok = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!ok) {
    std::string why = error ? error->message : "unknown error";
    g_clear_error(&error);
    return util::fail("cannot encode the tray image as PNG: " + why);
  }
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

util::Result<int> open_private_dir(const fs::path& dir) {
  if (dir.empty()) return util::fail("no directory for the tray icon");
  if (!dir.is_absolute()) return util::fail("the tray icon directory is not absolute: " + dir.string());
  fs::path parent = dir.parent_path();
  if (!parent.empty() && g_mkdir_with_parents(parent.c_str(), 0700) != 0)
    return util::fail(os_error("cannot create " + parent.string(), errno));
  // An existing entry is accepted here and keeps its owner and mode, which is why the checks below
  // are needed.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return util::fail(os_error("cannot create " + dir.string(), errno));
  Fd fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.fd < 0) {
    int err = errno;
    if (err == ELOOP || err == ENOTDIR)
      return util::fail("the tray icon directory " + dir.string() + " is not a directory");
    return util::fail(os_error("cannot open " + dir.string(), err));
  }
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return util::fail(os_error("cannot inspect " + dir.string(), errno));
  if (st.st_uid != ::geteuid())
    return util::fail("the tray icon directory " + dir.string() + " is not owned by this user");
  // Any group or other bit is refused: 0755 & 077 leaves 055, while 0700 leaves 0.
  if ((st.st_mode & 077) != 0)
    return util::fail(fmt::format("the tray icon directory {} is not private (mode {:04o})", dir.string(),
                                  unsigned(st.st_mode & 07777)));
  return fd.release();
}

util::Status write_atomically_at(int dir_fd, const std::string& name, std::string_view bytes) {
  // Shared by all threads, so each call in this process gets its own number; O_EXCL turns a
  // remaining name clash into an error.
  static std::atomic<std::uint64_t> counter{0};
  const std::string temp = util::temp_name_for(name, ::getpid(), counter.fetch_add(1));
  Fd fd{::openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (fd.fd < 0) return util::fail(os_error("cannot create " + temp, errno));
  // The error number arrives as an argument because unlinkat may overwrite errno.
  auto fail_and_remove = [&](std::string what, int err) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return util::fail(os_error(std::move(what), err));
  };
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd.fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_and_remove("cannot write " + temp, errno);
    }
    // A write may be partial: if 4096 of 5000 bytes are taken, the next pass writes the remaining
    // 904.
    p += n;
    left -= size_t(n);
  }
  // Syncing comes before the rename, so the final name is not given to data still waiting to be
  // flushed.
  if (::fsync(fd.fd) != 0) return fail_and_remove("cannot sync " + temp, errno);
  // Releasing first stops the destructor from closing the same number again, and closing
  // explicitly lets a failure be reported.
  if (::close(fd.release()) != 0) return fail_and_remove("cannot close " + temp, errno);
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0)
    return fail_and_remove("cannot rename " + temp + " to " + name, errno);
  return {};
}

util::Result<fs::path> write_tray_icon(const fs::path& dir, std::string_view png) {
  auto dir_fd = open_private_dir(dir);
  if (!dir_fd) return util::fail(dir_fd.error());
  Fd fd{*dir_fd};
  std::string name = std::string(TRAY_ICON_NAME) + ".png";
  if (auto st = write_atomically_at(fd.fd, name, png); !st)
    return util::fail(std::move(st.error()).context("cannot write the tray icon"));
  return dir / name;
}

}  // namespace korvane_gtk
