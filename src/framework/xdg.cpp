/*
 * Offers the environment's runtime directory only when its path is absolute and
 * util::is_private_dir accepts it.
 */
#include "framework/xdg.h"

#include <cstdlib>

#include "util/private_dir.h"

namespace framework {

std::optional<std::filesystem::path> usable_runtime_dir() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || dir[0] != '/') return std::nullopt;
  if (!util::is_private_dir(dir)) return std::nullopt;
  return std::filesystem::path(dir);
}

}  // namespace framework
