// Signals that reach exactly one process and its group, and waits for a process's end: a
// pidfd names the process it was opened for and never a later one that reuses its pid.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "util/error.h"
#include "util/unique_fd.h"

namespace platform::proc {

// A pidfd of `pid` (close-on-exec). The error's os_error() is ESRCH when there is no such
// process and ENOSYS (or EPERM under a filter) when the kernel offers no pidfd (before
// Linux 5.3), which is logged at DEBUG once per run.
util::Result<util::UniqueFd> open_pidfd(pid_t pid);

// Whether the failure of open_pidfd means that this kernel has no pidfds (so the caller
// falls back to plain pids), not that the process is gone.
bool pidfd_unsupported(const util::Error& error);

// Sends `sig` to the process group `pgid` led by the pidfd's process, each member once.
// From Linux 6.9 on in one call, to the group of the pidfd's process while the group has
// members, whether the leader is still alive or not; before, with killpg, and only while
// the pidfd shows the leader alive (a pid is not reused while it names a group with
// members, so `pgid` is still that group). True when the signal was sent; false when
// nothing was sent: the group has no member left (6.9 on), or the leader is gone or
// cannot be looked at through the pidfd (before).
bool signal_group(int pidfd, pid_t pgid, int sig);
// Waits until the pidfd's process has ended, at most `limit` (a signal handled meanwhile
// does not end the wait); true when it has.
bool wait_ended(int pidfd, std::chrono::milliseconds limit);

}  // namespace platform::proc
