/*
 * Asks the kernel for the credentials of a connected socket's peer and hands back only the uid.
 */
#include "util/peer.h"

#include <sys/socket.h>

#include <cerrno>

namespace util {

Result<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(Error::last_os_error());
  if (len != sizeof cred) return fail_errno(EINVAL);
  return cred.uid;
}

}  // namespace util
