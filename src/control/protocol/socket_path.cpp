/*
 * Joins two fixed components to a data directory and refuses a result too long for a unix socket
 * address.
 */
#include "control/protocol/socket_path.h"

#include <fmt/format.h>

#include "platform/paths.h"
#include "util/text.h"

namespace control::protocol {

util::Result<std::filesystem::path> socket_path() { return socket_path_for(platform::data_dir_no_handle()); }

util::Result<std::filesystem::path> socket_path_for(std::optional<std::filesystem::path> data_dir) {
  if (!data_dir) return util::fail("could not resolve a directory for the control socket");
  std::filesystem::path path = std::move(*data_dir) / "control" / "control.sock";
  const size_t length = path.native().size();
  // Exactly 100 bytes still pass. The joined part, "/control/control.sock", takes 21, so a
  // directory of 79 bytes fits and one of 80 does not.
  if (length > MAX_SOCKET_PATH_BYTES)
    return util::fail(fmt::format("control socket path is too long for a unix socket ({} bytes): {}", length,
                                  util::plain(path)));
  return path;
}

}  // namespace control::protocol
