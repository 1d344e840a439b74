// Who is at the other end of a connected Unix-domain socket.
#pragma once

#include <sys/types.h>

#include "util/error.h"

namespace util {

// The effective uid of the process at the other end of the connected Unix-domain socket
// `fd`, as the kernel recorded it at connect or listen time (SO_PEERCRED). The error is
// the I/O error.
Result<uid_t> peer_uid(int fd);

}  // namespace util
