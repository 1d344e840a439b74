// Signals that reach exactly one process and its group, and waits for a process's end: a
// pidfd names the process it was opened for and never a later one that reuses its pid.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "platform/process/process.h"
#include "util/error.h"

namespace platform::proc {

// A pidfd of `pid` (close-on-exec). The error's os_error() is ESRCH when there is no such
// process and ENOSYS (or EPERM under a filter) when the kernel offers no pidfd (before
// Linux 5.3), which is logged at DEBUG once per run.
util::Result<process::UniqueFd> open_pidfd(pid_t pid);

// Whether the failure of open_pidfd means that this kernel has no pidfds (so the caller
// falls back to plain pids), not that the process is gone.
bool pidfd_unsupported(const util::Error& error);

// Sends `sig` to the process group `pgid` led by the pidfd's process: in one call where
// the kernel signals a group through a pidfd (Linux 6.9 on); else with killpg while the
// pidfd shows the leader alive, which reaches the leader with the rest of its group, each
// once. False when the leader is gone (nothing is sent).
bool signal_group(int pidfd, pid_t pgid, int sig);

// Whether the pidfd's process has ended: only a pidfd that polls readable says so, not
// one that cannot be polled.
bool has_ended(int pidfd);
// Waits until the pidfd's process has ended, at most `limit` (a signal handled meanwhile
// does not end the wait); true when it has.
bool wait_ended(int pidfd, std::chrono::milliseconds limit);

}  // namespace platform::proc
