#include "framework/opener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/strace_inject.h"
#include "support/test_support.h"

namespace {

using testsupport::ScopedEnv;
using testsupport::TempDir;

TEST(Opener, TargetTable) {
  for (const char* ok : {"http://localhost:6052", "https://example.invalid/x?y=1", "file:///tmp/x", "/home/u/My Dir",
                         "/tmp/$(touch x);rm"})
    EXPECT_TRUE(framework::check_open_target(ok)) << ok;
  for (const char* bad : {"", "-", "--help", "rel/dir", "~/x", ":x", "1http://x"})
    EXPECT_FALSE(framework::check_open_target(bad)) << bad;
  EXPECT_FALSE(framework::check_open_target(std::string_view("/a\0b", 4)));
}

// The probe writes what it saw of its own start into $OPENER_PROBE_OUT.
TEST(Opener, StartsTheOpenerDetachedWithOneArgumentAndACleanStart) {
  TempDir dir;
  auto out = dir / "probe.txt";
  ScopedEnv env("OPENER_PROBE_OUT", out.string());
  ScopedEnv sid("OPENER_PROBE_TEST_SID", std::to_string(::getsid(0)));
  // Give the opener something to inherit if it could: a blocked and an ignored signal,
  // and a descriptor without close-on-exec.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto old_usr1 = ::signal(SIGUSR1, SIG_IGN);
  // A signal the C library reserves, left ignored as some launchers do (sigaction
  // refuses it, so the raw call).
  unsigned long ign[4] = {1 /* SIG_IGN */, 0, 0, 0}, old32[4] = {};
  ASSERT_EQ(::syscall(SYS_rt_sigaction, 32, ign, old32, sizeof(unsigned long)), 0);
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately inheritable
  ASSERT_GE(leaky, 0);
  // And one high up, above the soft limit of open files at the start: opened before the
  // limit was lowered, as a parent that lowers it may leave it. Where nothing lists the
  // open descriptors, only a walk up to the hard limit reaches it. (Not where the hard
  // limit leaves no room above 1024.)
  rlimit limits{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limits), 0);
  const int high = static_cast<int>(std::min<rlim_t>(limits.rlim_max, 65536)) - 1;
  int leaky_high = -1;
  if (high > 1024) {
    rlimit room = limits;
    room.rlim_cur = static_cast<rlim_t>(high) + 1;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &room), 0);
    leaky_high = ::dup2(leaky, high);
    ASSERT_EQ(leaky_high, high);
    rlimit lowered = limits;
    lowered.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }

  const std::string target = "/tmp/a b;$(touch pwned) 'q'";
  auto probe = testsupport::helper_dir() / "opener_probe";
  auto st = framework::open_detached(target, probe.string());
  ::close(leaky);
  if (leaky_high >= 0) ::close(leaky_high);
  ::setrlimit(RLIMIT_NOFILE, &limits);
  ::signal(SIGUSR1, old_usr1);
  ::syscall(SYS_rt_sigaction, 32, old32, nullptr, sizeof(unsigned long));
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(st) << st.error().chain();

  std::string report;
  for (int i = 0; i < 500 && report.find("end\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    report = testsupport::read_file(out);
  }
  EXPECT_EQ(report,
            "argc=2\n"
            "arg1=" +
                target +
                "\n"
                "own_session=0\n"
                "other_session=1\n"
                "fd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\n"
                "extra_fds=0\n"
                "SigBlk=0000000000000000\n"
                "SigIgn=0000000000000000\n"
                "end\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST(Opener, ReportsAMissingOpener) {
  auto missing = framework::open_detached("http://localhost:1", "korvane-no-such-opener");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "korvane-no-such-opener not found on PATH");
  auto unexecutable = framework::open_detached("http://localhost:1", "/nonexistent/opener");
  ASSERT_FALSE(unexecutable);
  EXPECT_EQ(unexecutable.error().chain(), "cannot start /nonexistent/opener: No such file or directory (os error 2)");
}

// The start above runs under strace where close_range refuses CLOSE_RANGE_CLOEXEC, as
// a kernel before Linux 5.11 does: the opened program still inherits no descriptor.
TEST(OpenerOnOlderKernels, BeforeLinux511TheOpenedProgramInheritsNoDescriptor) {
  if (auto why = testsupport::strace_unusable()) GTEST_SKIP() << *why;
  const auto the_start = testsupport::this_test_binary("Opener.StartsTheOpenerDetachedWithOneArgumentAndACleanStart");

  // Each descriptor that /proc/self/fd lists is marked.
  auto run = testsupport::run_injected({"-e", "trace=close_range", "-e", "inject=close_range:error=EINVAL"}, the_start);
  EXPECT_TRUE(testsupport::all_passed(run.result, 1)) << run.result.out << run.result.err;
  EXPECT_GE(testsupport::injected_calls(run.trace, "close_range"), 1u) << run.trace;

  // /proc/self/fd cannot be opened either: each number below the higher of the soft and
  // the hard descriptor limit is marked, the descriptor above the soft one included. A
  // seccomp filter refuses the flag here (strace's -P, which singles out the opening,
  // would leave close_range untraced). The limits are lowered for the run (prlimit), so
  // that the marking stays short under strace.
  const char* const prlimit = "/usr/bin/prlimit";
  if (!std::filesystem::exists(prlimit)) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const rlim_t hard = std::min<rlim_t>(before.rlim_max, 4096);
  TempDir dir;
  const std::string trace_file = (dir / "trace").string();
  std::vector<std::string> command = {prlimit, "--nofile=" + std::to_string(std::min<rlim_t>(before.rlim_cur, hard)) +
                                                   ":" + std::to_string(hard),
                                      "--", (testsupport::helper_dir() / "no_cloexec_range").string()};
  for (const auto& arg : testsupport::strace_command(
           {"-P", "/proc/self/fd", "-e", "trace=openat", "-e", "inject=openat:error=EACCES"}, trace_file))
    command.push_back(arg);
  command.insert(command.end(), the_start.begin(), the_start.end());
  const auto result = testsupport::run_process(command);
  if (result.exit_code == 77) GTEST_SKIP() << result.err;
  EXPECT_TRUE(testsupport::all_passed(result, 1)) << result.out << result.err;
  EXPECT_GE(testsupport::injected_calls(testsupport::read_file(trace_file), "openat"), 1u)
      << testsupport::read_file(trace_file);
}

}  // namespace
