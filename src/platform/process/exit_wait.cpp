#include "platform/process/exit_wait.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/proc/pidfd.h"

namespace platform::process {
namespace {

using Clock = std::chrono::steady_clock;

// Whether the child has exited (or can no longer be waited for), without reaping it.
bool exited_or_gone(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

}  // namespace

// Where no pidfd can be opened (a kernel without them), the child's pid is checked instead.
ExitWatch::ExitWatch(pid_t pid) : pid_(pid), pidfd_(platform::proc::open_pidfd(pid).value_or(UniqueFd())) {}

ExitWatch ExitWatch::without_pidfd(pid_t pid) { return ExitWatch(pid, UniqueFd()); }

void ExitWatch::wait(Clock::duration timeout) const {
  if (timeout <= Clock::duration::zero()) return;
  if (pidfd_) {
    // Rounded up, so that a wait never returns just before the time asked for has passed.
    (void)platform::proc::wait_ended(pidfd_.get(), std::chrono::ceil<std::chrono::milliseconds>(timeout));
    return;
  }
  const auto start = Clock::now();
  const auto deadline = timeout < Clock::time_point::max() - start ? start + timeout : Clock::time_point::max();
  while (!exited_or_gone(pid_)) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(std::min<Clock::duration>(EXIT_CHECK_SLICE, deadline - now));
  }
}

}  // namespace platform::process
