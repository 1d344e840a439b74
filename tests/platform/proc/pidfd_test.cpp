// Signals through a pidfd: the whole group of its process while that process lives,
// nothing once it is gone; the same on kernels before Linux 6.9 (no group flag) and 5.3
// (no pidfds), whose answers strace injects into a run of these tests.
#include "platform/proc/pidfd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/proc/facts.h"
#include "platform/process/process.h"
#include "support/strace_inject.h"

namespace {

namespace proc = platform::proc;
namespace process = platform::process;
using std::chrono::milliseconds;

TEST(Pidfd, SignalsTheWholeGroupOfItsProcess) {
  // A leader with a member in its group.
  process::Command command("/bin/sh");
  command.args({"-c", "sleep 300 & wait"}).group(process::Group::Own);
  auto leader = process::spawn(command);
  ASSERT_TRUE(leader) << leader.error().chain();
  const pid_t group = leader->id();
  auto pidfd = proc::open_pidfd(group);
  if (!pidfd && proc::pidfd_unsupported(pidfd.error())) {
    leader->signal_group(SIGKILL);
    (void)leader->wait();
    GTEST_SKIP() << "this kernel has no pidfds";
  }
  ASSERT_TRUE(pidfd) << pidfd.error().chain();
  EXPECT_FALSE(proc::wait_ended(pidfd->get(), milliseconds(50)));

  ASSERT_TRUE(proc::signal_group(pidfd->get(), group, SIGTERM));
  EXPECT_TRUE(proc::wait_ended(pidfd->get(), milliseconds(10000)));
  auto status = leader->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGTERM);
  // The member got it too (it belongs to init or a subreaper now).
  for (int i = 0; i < 1000 && proc::group_running(group); ++i) ::usleep(10'000);
  EXPECT_FALSE(proc::group_running(group));

}

TEST(Pidfd, AProcessThatIsGoneGetsNothing) {
  process::Command command("/bin/true");
  command.group(process::Group::Own);
  auto child = process::spawn(command);
  ASSERT_TRUE(child) << child.error().chain();
  const pid_t pid = child->id();
  auto pidfd = proc::open_pidfd(pid);
  if (!pidfd && proc::pidfd_unsupported(pidfd.error())) {
    (void)child->wait();
    GTEST_SKIP() << "this kernel has no pidfds";
  }
  ASSERT_TRUE(pidfd) << pidfd.error().chain();
  ASSERT_TRUE(child->wait());
  EXPECT_TRUE(proc::wait_ended(pidfd->get(), milliseconds(0)));
  // Reaped, its group empty: the pidfd reaches nothing, whoever has the pid by now.
  EXPECT_FALSE(proc::signal_group(pidfd->get(), pid, SIGTERM));
  auto again = proc::open_pidfd(pid);
  if (!again) {
    EXPECT_EQ(again.error().os_error(), ESRCH);
  }
  EXPECT_FALSE(proc::open_pidfd(0));
}

TEST(Pidfd, OnlyAnEndReadsAsEnded) {
  // A descriptor that is not open: it polls as invalid, which is neither an end nor a life.
  const int not_open = 999'999;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(proc::wait_ended(not_open, milliseconds(60'000)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(30'000));
  EXPECT_FALSE(proc::signal_group(not_open, ::getpgrp(), 0));
}

// A run of the tests above and of the reclaim's stop, in one process under strace that
// answers as an older kernel; the run must pass whole, and strace must have answered.
void run_on_older_kernel(const std::vector<std::string>& strace_args, const std::string& tests, int count,
                         const std::string& syscall) {
  if (auto why = testsupport::strace_unusable()) GTEST_SKIP() << *why;
  auto run = testsupport::run_injected(strace_args, testsupport::this_test_binary(tests));
  EXPECT_TRUE(testsupport::all_passed(run.result, count)) << run.result.out << run.result.err;
  EXPECT_GE(testsupport::injected_calls(run.trace, syscall), 1u) << run.trace;
}

TEST(PidfdOnOlderKernels, BeforeLinux69TheWholeGroupIsSignalledThoughItsLeaderEndsAtOnce) {
  // The group flag refused and the plain signal taken, as such a kernel answers; each look
  // at a pidfd slowed, so that a leader that ends the moment the signal reaches it (the
  // shell here, the Python stand-in there) has surely ended before the next look.
  run_on_older_kernel({"-P", "anon_inode:[pidfd]", "-e", "trace=pidfd_send_signal,poll", "-e",
                       "inject=pidfd_send_signal:error=EINVAL:when=1+2", "-e", "inject=poll:delay_enter=300000"},
                      "Pidfd.*:ReclaimTest.AStopEndsTheWholeGroupOrWaitsOnlyUpToTheLimit", 4, "pidfd_send_signal");
}

TEST(PidfdOnOlderKernels, BeforeLinux53ProcessesAreFollowedByTheirPid) {
  // No pidfds: the reclaim's stop by pid and start time, and the waits for a child of ours
  // by waitid.
  run_on_older_kernel({"-e", "trace=pidfd_open", "-e", "inject=pidfd_open:error=ENOSYS"},
                      "ReclaimTest.AStopEndsTheWholeGroupOrWaitsOnlyUpToTheLimit:RunBounded."
                      "ReturnsAsSoonAsTheChildExitsNotAtTheNextPoll:RunBounded.LimitZeroTimesOutARunningChild",
                      3, "pidfd_open");
}

}  // namespace
