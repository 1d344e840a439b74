/*
 * Closes the descriptor held so far whenever reset or move assignment replaces it.
 */
#include "util/unique_fd.h"

#include <unistd.h>

namespace util {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace util
