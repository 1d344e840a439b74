// Signals that reach exactly one process and its group: a pidfd names the process it was
// opened for and never a later one that reuses its pid.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "platform/process/process.h"
#include "util/error.h"

namespace platform::proc {

// A pidfd of `pid`. The error's os_error() is ESRCH when there is no such process and
// ENOSYS (or EPERM under a filter) when the kernel offers no pidfd.
util::Result<process::UniqueFd> open_pidfd(pid_t pid);

// Whether the failure of open_pidfd means that this kernel has no pidfds (so the caller
// falls back to plain pids), not that the process is gone.
bool pidfd_unsupported(const util::Error& error);

// Sends `sig` to the process group led by the pidfd's process: in one call where the
// kernel signals a group through a pidfd (Linux 6.9 on); else to the leader through the
// pidfd, then to its group while the pidfd shows the leader alive. False when the leader
// is gone (nothing is sent).
bool signal_group(int pidfd, pid_t pgid, int sig);

// Whether the pidfd's process has ended.
bool has_ended(int pidfd);
// Waits until the pidfd's process has ended, at most `limit`; true when it has.
bool wait_ended(int pidfd, std::chrono::milliseconds limit);

}  // namespace platform::proc
