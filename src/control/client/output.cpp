/*
 * Writes a whole buffer to a descriptor, looping over short writes.
 */
#include "control/client/output.h"

#include <unistd.h>

#include <cerrno>

namespace control::client {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Earlier passes may already have written part of the bytes.
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace control::client
