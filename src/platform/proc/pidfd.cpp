#include "platform/proc/pidfd.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform::proc {

namespace {

// Linux 6.9: the signal goes to the whole process group of the pidfd's process.
constexpr unsigned SIGNAL_PROCESS_GROUP = 1u << 2;

int send_through(int pidfd, int sig, unsigned flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
}

}  // namespace

util::Result<process::UniqueFd> open_pidfd(pid_t pid) {
  if (pid <= 0) return util::fail(util::Error::from_errno(ESRCH));
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return util::fail(util::Error::last_os_error());
  // pidfds are close-on-exec from the start.
  return process::UniqueFd(static_cast<int>(fd));
}

bool pidfd_unsupported(const util::Error& error) {
  const int code = error.os_error();
  return code == ENOSYS || code == EPERM;
}

bool signal_group(int pidfd, pid_t pgid, int sig) {
  if (send_through(pidfd, sig, SIGNAL_PROCESS_GROUP) == 0) return true;
  if (errno == ESRCH) return false;
  // An older kernel: the leader first, through the pidfd, then the rest of its group
  // while the leader still holds the group id.
  if (send_through(pidfd, sig, 0) != 0) return false;
  if (!has_ended(pidfd)) (void)::killpg(pgid, sig);
  return true;
}

bool has_ended(int pidfd) {
  pollfd pfd{pidfd, POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

bool wait_ended(int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{pidfd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0 && left.count() <= 0) return false;
  }
}

}  // namespace platform::proc
