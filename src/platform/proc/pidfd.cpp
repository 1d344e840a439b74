#include "platform/proc/pidfd.h"

#include <poll.h>
#include <signal.h>
// glibc 2.36's header declares its functions without C linkage (2.37 adds it).
extern "C" {
#include <sys/pidfd.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "logging/log.h"

namespace platform::proc {

namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::platform::proc::pidfd";

using Clock = std::chrono::steady_clock;

// Linux 6.9: the signal goes to the whole process group of the pidfd's process. Older
// kernels refuse any flag with EINVAL.
constexpr unsigned SIGNAL_PROCESS_GROUP = 1u << 2;

// Set once this kernel has refused the group flag: later signals go by killpg at once.
std::atomic<bool> no_group_signal{false};

// The pidfd polled without waiting: the events it shows, or -1 when it cannot be polled.
int poll_now(int pidfd) {
  for (;;) {
    pollfd pfd{pidfd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 0);
    if (ready >= 0) return ready == 0 ? 0 : pfd.revents;
    if (errno != EINTR) return -1;
  }
}

}  // namespace

util::Result<util::UniqueFd> open_pidfd(pid_t pid) {
  if (pid <= 0) return util::fail(util::Error::from_errno(ESRCH));
  const int fd = ::pidfd_open(pid, 0);
  if (fd < 0) {
    auto error = util::Error::last_os_error();
    if (pidfd_unsupported(error))
      LOG_DEBUG_ONCE("This kernel cannot open a pidfd (Linux 5.3); following processes by their pid instead");
    return util::fail(std::move(error));
  }
  // pidfds are close-on-exec from the start.
  return util::UniqueFd(fd);
}

bool pidfd_unsupported(const util::Error& error) {
  const int code = error.os_error();
  return code == ENOSYS || code == EPERM;
}

bool signal_group(int pidfd, pid_t pgid, int sig) {
  if (!no_group_signal.load()) {
    if (::pidfd_send_signal(pidfd, sig, nullptr, SIGNAL_PROCESS_GROUP) == 0) return true;
    if (errno == ESRCH) return false;
    if (errno == EINVAL && !no_group_signal.exchange(true))
      LOG_DEBUG(
          "This kernel cannot signal a process group through a pidfd (Linux 6.9); signalling the group with killpg "
          "while the leader is alive");
  }
  // The group first and whole, never the leader alone: a leader that ends the moment the
  // signal reaches it would leave the rest of its group unsignalled. While the pidfd shows
  // the leader running, `pgid` is its group: a pid is not given to another process while
  // it names a process group with members, and the leader is one. (Only in the moment
  // between the look and killpg could the leader end, be reaped with its group empty and
  // its pid come round to a new group leader: pids are handed out in a cycle.) killpg
  // reaches the leader too, so it gets the signal once, as on a kernel with the group
  // flag: a second SIGTERM reads as "stop now, by force" to some servers.
  if (poll_now(pidfd) != 0) return false;
  return ::killpg(pgid, sig) == 0;
}

bool wait_ended(int pidfd, std::chrono::milliseconds limit) {
  const auto start = Clock::now();
  const auto deadline = limit < std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start)
                            ? start + limit
                            : Clock::time_point::max();
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{pidfd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000)));
    if (ready > 0) return (pfd.revents & POLLIN) != 0;
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0 && left.count() <= 0) return false;
  }
}

}  // namespace platform::proc
