// Unbuffered output of the command-line client: every byte is written before the call
// returns, so a closed reader shows up as a failed write.
#pragma once

#include <string_view>

namespace control::client {

// Writes all bytes to `fd`, retrying after interruptions and short writes. False on any
// write error (EPIPE included: the client ignores SIGPIPE).
bool write_all(int fd, std::string_view bytes);

}  // namespace control::client
