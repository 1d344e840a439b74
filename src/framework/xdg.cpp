#include "framework/xdg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace framework {

std::optional<std::filesystem::path> usable_runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || dir[0] != '/') return std::nullopt;
  struct stat st;
  if (::lstat(dir, &st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
  return std::filesystem::path(dir);
}

}  // namespace framework
