// A backend left behind by a killed run, stopped whole by the next start on the kernels our
// users run, end to end with the real binary: strace answers the start as a kernel before
// Linux 6.9 (no process-group signal through a pidfd) and one before 5.3 (no pidfds)
// would. The backend ends the moment SIGTERM reaches it (no handler of its own) and has a
// helper in its process group, which must end with it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_process.h"
#include "support/strace_inject.h"
#include "support/test_support.h"
#include "support/test_world.h"

namespace fs = std::filesystem;
using testsupport::count_of;
using namespace std::chrono_literals;
using testsupport::AppProcess;

namespace {

// The application's own process: the run itself, or strace's one child when it runs under
// strace.
pid_t app_process(const AppProcess& app, bool traced) {
  if (!traced) return app.pid();
  std::istringstream in(testsupport::read_file("/proc/" + std::to_string(app.pid()) + "/task/" +
                                               std::to_string(app.pid()) + "/children"));
  pid_t child = 0;
  in >> child;
  return child;
}

bool all_ended(const std::vector<pid_t>& pids) {
  return std::all_of(pids.begin(), pids.end(), [](pid_t p) { return testsupport::process_ended(p); });
}

}  // namespace

TEST(OlderKernelE2E, ABackendLeftBehindIsStoppedWholeBeforeLinux69AndBefore53) {
  if (auto why = testsupport::strace_unusable()) GTEST_SKIP() << *why;
  AppProcess app;
  testworld::set_faults(app.prepare_user_tree(), "korvane_vantor",
                        R"({"sigterm_default": true, "group_helper": true})");
  testsupport::start_ready(app);
  bool traced = false;

  struct Kernel {
    const char* what;
    std::vector<std::string> strace_args;
    std::string syscall;     // whose answer strace changes
    std::string debug_line;  // the run's word on the older kernel's path
  };
  const std::vector<Kernel> kernels = {
      // The group flag refused, the plain signal taken; each look at a pidfd slowed, so the
      // backend has surely ended on a SIGTERM of its own before the next look.
      {"before Linux 6.9",
       {"-P", "anon_inode:[pidfd]", "-e", "trace=pidfd_send_signal,poll", "-e",
        "inject=pidfd_send_signal:error=EINVAL:when=1+2", "-e", "inject=poll:delay_enter=300000"},
       "pidfd_send_signal",
       "This kernel cannot signal a process group through a pidfd (Linux 6.9); signalling the group with killpg "
       "while the leader is alive"},
      {"before Linux 5.3",
       {"-e", "trace=pidfd_open", "-e", "inject=pidfd_open:error=ENOSYS"},
       "pidfd_open",
       "This kernel cannot open a pidfd (Linux 5.3); following processes by their pid instead"},
  };
  testsupport::TempDir traces("kvtr");
  for (const auto& kernel : kernels) {
    SCOPED_TRACE(kernel.what);
    // The run is killed: its backend and the helper in the backend's group run on.
    const std::vector<pid_t> left = app.backend_processes();
    ASSERT_EQ(left.size(), 2u) << app.output();
    ASSERT_EQ(::kill(app_process(app, traced), SIGKILL), 0);
    ASSERT_TRUE(app.wait_exit(20s).has_value());
    ASSERT_FALSE(std::any_of(left.begin(), left.end(), [](pid_t p) { return testsupport::process_ended(p); }));

    // The next start, under the older kernel's answers.
    const std::string trace_file = (traces / (std::string(kernel.syscall) + ".trace")).string();
    std::vector<std::string> command = testsupport::strace_command(kernel.strace_args, trace_file);
    command.push_back(testsupport::desktop_exe().string());
    app.set_command(command);
    traced = true;
    const std::size_t mark = app.output().size();
    app.start_again();
    // Well before the stop limit (30 s) that a backend left running would wait out.
    ASSERT_TRUE(app.wait_for_output("Korvane vantor left running by an earlier run stopped", 25s, mark))
        << app.output().substr(mark);
    EXPECT_TRUE(testsupport::wait_until([&] { return all_ended(left); }, 10s)) << "the old backend or its helper";
    ASSERT_TRUE(app.wait_for_output("Korvane vantor started", 60s, mark)) << app.output().substr(mark);
    ASSERT_TRUE(app.wait_for_backend(30s)) << app.output().substr(mark);
    ASSERT_TRUE(app.wait_for_output("Control server listening on", 10s, mark));
    const std::string out = app.output().substr(mark);
    EXPECT_NE(out.find("Stopping Korvane vantor left running by an earlier run (pid "), std::string::npos) << out;
    EXPECT_EQ(out.find("did not stop"), std::string::npos) << out;
    EXPECT_EQ(count_of(out, kernel.debug_line), 1u) << out;
    EXPECT_GE(testsupport::injected_calls(testsupport::read_file(trace_file), kernel.syscall), 1u)
        << testsupport::read_file(trace_file);
    const std::vector<pid_t> now = app.backend_processes();
    EXPECT_EQ(now.size(), 2u) << "a new backend and its helper";
    for (pid_t p : now) EXPECT_EQ(std::count(left.begin(), left.end(), p), 0) << p;
  }

  // The quit of the last run leaves nothing of its backend.
  const std::vector<pid_t> last = app.backend_processes();
  ASSERT_EQ(::kill(app_process(app, traced), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0) << app.output();
  EXPECT_TRUE(testsupport::wait_until([&] { return all_ended(last) && app.backend_processes().empty(); }, 10s));
}
