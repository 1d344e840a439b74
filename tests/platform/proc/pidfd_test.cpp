// Signals through a pidfd: the whole group of its process while that process lives,
// nothing once it is gone.
#include "platform/proc/pidfd.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/proc/facts.h"
#include "platform/process/process.h"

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
  EXPECT_FALSE(proc::has_ended(pidfd->get()));
  EXPECT_FALSE(proc::wait_ended(pidfd->get(), milliseconds(50)));

  ASSERT_TRUE(proc::signal_group(pidfd->get(), group, SIGTERM));
  EXPECT_TRUE(proc::wait_ended(pidfd->get(), milliseconds(10000)));
  EXPECT_TRUE(proc::has_ended(pidfd->get()));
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
  EXPECT_TRUE(proc::has_ended(pidfd->get()));
  // Reaped, its group empty: the pidfd reaches nothing, whoever has the pid by now.
  EXPECT_FALSE(proc::signal_group(pidfd->get(), pid, SIGTERM));
  auto again = proc::open_pidfd(pid);
  if (!again) {
    EXPECT_EQ(again.error().os_error(), ESRCH);
  }
  EXPECT_FALSE(proc::open_pidfd(0));
}

}  // namespace
