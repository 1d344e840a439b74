#include "platform/process/vfork_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "util/open_fds.h"

namespace platform::process {

std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// The child's code. Between the vfork and the exec the child runs on the spawner
// thread's stack and shares every page of this process with it: its locks, its malloc
// arenas, the thread's errno. So it calls no libc wrapper but syscall(2), which makes the
// call and sets errno on a failure (read by the child right after; the spawner thread
// does not read errno once the vfork has returned a pid). A wrapper may take a lock that
// another thread held at the vfork, run as a cancellation point, or be replaced by a
// sanitizer's interceptor that allocates or reports. Nor does the child allocate, throw,
// or touch anything but the plan and its own stack. Besides its own code it runs only
// util::for_each_open_fd, which keeps the same rules.
namespace {

#define KORVANE_CHILD_CODE __attribute__((noinline, no_sanitize("address", "undefined")))

[[noreturn]] KORVANE_CHILD_CODE void child_fail(int report, int err) {
  (void)::syscall(SYS_write, report, &err, sizeof err);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// Closes a descriptor but the report pipe (for util::for_each_open_fd, with the report
// pipe's descriptor as the context).
KORVANE_CHILD_CODE bool close_but_report(int fd, void* report) {
  if (fd == *static_cast<const int*>(report)) return false;
  ::syscall(SYS_close, fd);
  return true;
}

// Closes every descriptor above 2 but `report`. close_range came with Linux 5.9; an older
// kernel answers ENOSYS (a filter may answer EPERM), and then the descriptors are closed
// one by one: those /proc/self/fd lists or, without /proc, every one below `bound`.
KORVANE_CHILD_CODE void close_inherited(int report, int bound) {
  if ((report <= 3 || ::syscall(SYS_close_range, 3, report - 1, 0) == 0) &&
      ::syscall(SYS_close_range, report + 1, ~0U, 0) == 0)
    return;
  util::for_each_open_fd(3, bound, close_but_report, &report);
}

[[noreturn]] KORVANE_CHILD_CODE void run_child(const ChildPlan& plan) {
  const int report = plan.report;
  // Dies with the application. When the application ended before this line, the death
  // signal will never come: the parent is then somebody else.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(report, errno);
  if (::syscall(SYS_getppid) != plan.parent) ::syscall(SYS_exit_group, 127);

  if (plan.group == Group::Own && ::syscall(SYS_setpgid, 0, 0) != 0) child_fail(report, errno);
  if (plan.group == Group::NewSession && ::syscall(SYS_setsid) < 0) child_fail(report, errno);

  for (int target = 0; target < 3; ++target) {
    switch (plan.io[target].kind) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null: {
        const long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) child_fail(report, errno);
        if (fd != target) {
          if (::syscall(SYS_dup3, fd, target, 0) < 0) child_fail(report, errno);
          ::syscall(SYS_close, fd);
        }
        break;
      }
      case Stdio::Kind::Fd:
      case Stdio::Kind::Piped: {
        const int fd = plan.io_fd[target];
        // A descriptor already in place only loses its close-on-exec.
        if (fd == target) {
          if (::syscall(SYS_fcntl, fd, F_SETFD, 0) != 0) child_fail(report, errno);
        } else if (::syscall(SYS_dup3, fd, target, 0) < 0) {
          child_fail(report, errno);
        }
        break;
      }
    }
  }
  if (plan.dir && ::syscall(SYS_chdir, plan.dir) != 0) child_fail(report, errno);

  // Whatever this process holds open, the child sees only 0-2 (and the report pipe,
  // which closes at the exec).
  close_inherited(report, plan.close_bound);

  // Default dispositions (a zeroed kernel sigaction is SIG_DFL on every layout), then an
  // empty mask: the thread that made the child blocks every signal until it is back.
  const unsigned long default_action[4] = {};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)::syscall(SYS_rt_sigaction, sig, default_action, nullptr, sizeof(unsigned long));
  }
  const unsigned long empty_mask = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, sizeof empty_mask);

  // As execvp: a candidate that is missing or may not be run is skipped; any other
  // failure ends the search. Having skipped a denied one, the search fails as denied.
  bool denied = false;
  for (const char* candidate : plan.candidates) {
    ::syscall(SYS_execve, candidate, plan.argv, plan.envp);
    const int failure = errno;
    if (failure == EACCES) {
      denied = true;
    } else if (failure != ENOENT && failure != ENOTDIR && failure != ELOOP && failure != ENAMETOOLONG &&
               failure != ESTALE && failure != ENODEV && failure != ETIMEDOUT) {
      child_fail(report, failure);
    }
  }
  child_fail(report, denied ? EACCES : ENOENT);
}

#undef KORVANE_CHILD_CODE

}  // namespace

pid_t start_child(const ChildPlan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) run_child(plan);
  return pid;
}

}  // namespace platform::process
