// How the application process ends: exit codes, restart by exec, a failed setup. Each
// case runs the fw_app helper as a process of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/test_support.h"

namespace {

using testsupport::TempDir;

std::string helper() { return (testsupport::helper_dir() / "fw_app").string(); }

TEST(ProcessEnd, ExitFromATaskEndsTheProcessWithItsCode) {
  auto r = testsupport::run_process({helper(), "exit"});
  EXPECT_EQ(r.exit_code, 7) << r.err;
  EXPECT_EQ(r.out, "setup\nready\nexit_requested 7\nexit 7\n");
}

TEST(ProcessEnd, RestartExecsTheSameExecutableWithTheSameArgumentsAndACleanSignalState) {
  TempDir dir;
  testsupport::ProcessOptions opts;
  opts.env = testsupport::current_env();
  (*opts.env)["FW_APP_COUNTER"] = (dir / "counter").string();
  auto r = testsupport::run_process({helper(), "restart", "a b", "--flag"}, opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The whole exit path ran first, with the put-off request and the task's exit(0).
  EXPECT_EQ(r.out, "setup\nready\nexit_requested 0\nexit_requested 0\nexit 0\n");
  EXPECT_EQ(testsupport::read_file(dir / "counter.report"), "arg=" + helper() +
                                                                "\narg=restart\narg=a b\narg=--flag\n"
                                                                "SigBlk=0000000000000000\nSigIgn=0000000000000000\n");
}

TEST(ProcessEnd, FailedSetupEndsWithStatus1NamingTheError) {
  auto r = testsupport::run_process({helper(), "setup_error"});
  // Said and ended, not a crash (no SIGABRT, no core dump).
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "setup\n");
  EXPECT_NE(r.err.find("error while running the setup hook: state failed: settings unreadable\n"), std::string::npos)
      << r.err;
}

}  // namespace
