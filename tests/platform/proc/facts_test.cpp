// What /proc tells about a process: the stat line, the facts of a live, an ended and a
// vanished process, and whether a process group still runs.
#include "platform/proc/facts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/process/process.h"

namespace {

namespace proc = platform::proc;
namespace process = platform::process;

TEST(ProcStat, FieldsSurviveAnyCommandName) {
  // Field 3 state, 4 ppid, 5 pgrp, 22 starttime; the command name may hold spaces and ")".
  const std::string tail =
      " 17 4242 4242 0 -1 4194304 100 0 0 0 1 2 0 0 20 0 3 0 987654321 1000 10 18446744073709551615";
  for (const std::string comm : {"(python3)", "(a b) c)", "()", "(x\ny)", "(9 8 7 6 5 4 3 2 1)"}) {
    auto fields = proc::parse_stat("4242 " + comm + " S" + tail + "\n");
    ASSERT_TRUE(fields) << comm;
    EXPECT_EQ(*fields, (proc::StatFields{'S', 17, 4242, 987654321}));
    EXPECT_FALSE(fields->ended());
  }
  EXPECT_TRUE(proc::parse_stat("4242 (python3) Z" + tail)->ended());

  const char* refused[] = {
      "",
      "4242 (python3) S 1 4242",                                           // cut short
      "4242 python3 S 1 4242 4242 0 -1 4194304 100 0 0 0 1 2 0 0 20 0 3 0 5",  // no name
      "4242 (python3) SS 1 4242 4242 0 -1 4194304 100 0 0 0 1 2 0 0 20 0 3 0 5",  // no state
      "4242 (python3) S 1 -4242 4242 0 -1 4194304 100 0 0 0 1 2 0 0 20 0 3 0 5",  // a negative group
      "4242 (python3) S 1 4242 4242 0 -1 4194304 100 0 0 0 1 2 0 0 20 0 3 0 x5",  // no start time
      "4242 (python3) S 1 99999999999 4242 0 -1 4194304 100 0 0 0 1 2 0 0 20 0 3 0 5",  // no pid
  };
  for (const char* text : refused) EXPECT_FALSE(proc::parse_stat(text)) << text;
}

TEST(ProcFacts, ALiveAnEndedAndAVanishedProcess) {
  // This process, as /proc tells it.
  auto self = proc::process_facts(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->stat.pgrp, ::getpgrp());
  EXPECT_EQ(self->stat.ppid, ::getppid());
  EXPECT_EQ(self->uid, ::geteuid());
  EXPECT_FALSE(self->ended());
  ASSERT_FALSE(self->argv.empty());
  EXPECT_NE(self->argv[0].find("korvane_tests"), std::string::npos) << self->argv[0];
  const auto exe = proc::executable_of(::getpid());
  ASSERT_TRUE(exe);
  EXPECT_EQ(std::filesystem::path(*exe), std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_FALSE(proc::process_facts(0));
  EXPECT_FALSE(proc::process_facts(-1));

  // A child in a group of its own that has exited but is not reaped yet: ended, and its
  // group exists until the reap but no longer runs.
  process::Command command("/bin/true");
  command.group(process::Group::Own);
  auto child = process::spawn(command);
  ASSERT_TRUE(child) << child.error().chain();
  const pid_t pid = child->id();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  auto zombie = proc::process_facts(pid);
  ASSERT_TRUE(zombie);
  EXPECT_TRUE(zombie->ended());
  EXPECT_EQ(zombie->stat.pgrp, pid);
  EXPECT_EQ(zombie->stat.ppid, ::getpid());
  EXPECT_TRUE(zombie->argv.empty());
  EXPECT_TRUE(proc::group_alive(pid));
  EXPECT_FALSE(proc::group_running(pid));

  // Reaped: nothing is left to tell.
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(proc::process_facts(pid));
  EXPECT_FALSE(proc::executable_of(pid));
  EXPECT_FALSE(proc::group_alive(pid));
  EXPECT_FALSE(proc::group_running(pid));
  EXPECT_FALSE(proc::group_alive(0)) << "never this process's own group";
}

TEST(ProcFacts, AGroupRunsWhileAnyOfItsProcessesDoes) {
  // A leader that ends at once and a member that goes on: the group still runs.
  process::Command command("/bin/sh");
  command.args({"-c", "sleep 300 & exit 0"}).group(process::Group::Own);
  auto leader = process::spawn(command);
  ASSERT_TRUE(leader) << leader.error().chain();
  const pid_t group = leader->id();
  ASSERT_TRUE(leader->wait());
  EXPECT_FALSE(proc::process_facts(group));
  EXPECT_TRUE(proc::group_alive(group));
  EXPECT_TRUE(proc::group_running(group));
  ASSERT_EQ(::killpg(group, SIGKILL), 0);
  // The member belongs to init (or a subreaper) now; it ends once it is reaped there.
  for (int i = 0; i < 500 && proc::group_running(group); ++i) ::usleep(10'000);
  EXPECT_FALSE(proc::group_running(group));
}

}  // namespace
