/*
 * Finds the path of the running executable through a /proc link and decides whether the
 * environment's APPIMAGE belongs to this process. The overload without parameters gathers the two
 * variables and that path and hands them to the one with three, which tests the strings before it
 * touches the file system.
 */
#include "platform/proc/appimage.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "logging/log.h"
#include "util/text.h"

namespace platform::proc {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::platform::proc";
}

util::Result<fs::path> self_executable() {
  std::string buf(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return util::fail(util::Error::last_os_error());
    // readlink reports no truncation, so a result that fills the buffer may be cut and is read
    // again at twice the size; a full buffer of 65536 bytes ends in ENAMETOOLONG.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return fs::path(buf);
    }
    if (buf.size() >= (1u << 16)) return util::fail_errno(ENAMETOOLONG);
    buf.resize(buf.size() * 2);
  }
}

std::optional<fs::path> running_appimage(const char* appimage, const char* appdir, const fs::path& self_exe) {
  if (!appimage || !*appimage) return std::nullopt;
  auto ignore = [&](std::string_view why) {
    LOG_DEBUG("Ignoring APPIMAGE={}: {}", util::quoted(appimage), why);
    return std::nullopt;
  };
  if (appimage[0] != '/') return ignore("not an absolute path");
  if (!appdir || appdir[0] != '/') return ignore("no AppImage mount (APPDIR) is set");
  std::error_code ec;
  const fs::path mount = fs::canonical(appdir, ec);
  if (ec || mount == mount.root_path()) return ignore("its mount (APPDIR) is not a directory");
  // With the mount /tmp/m, /tmp/m/usr/bin/x becomes usr/bin/x and passes, while /opt/x becomes
  // ../../opt/x and is refused.
  const fs::path rel = self_exe.lexically_normal().lexically_relative(mount);
  if (rel.empty() || *rel.begin() == ".." || rel == ".")
    return ignore(fmt::format("this executable ({}) does not run from its mount {}", util::quoted(self_exe),
                              util::quoted(mount)));
  if (!fs::is_regular_file(appimage, ec)) return ignore("not a file");
  return fs::path(appimage);
}

std::optional<fs::path> running_appimage() {
  auto exe = self_executable();
  if (!exe) return std::nullopt;
  return running_appimage(std::getenv("APPIMAGE"), std::getenv("APPDIR"), *exe);
}

}  // namespace platform::proc
