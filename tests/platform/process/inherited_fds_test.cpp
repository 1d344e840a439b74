// A child inherits no descriptor of ours but 0-2, on every kernel: with close_range
// (Linux 5.9), and before it, when the kernel answers ENOSYS (injected with strace),
// with /proc to list what is open and without it. One helper process per scenario
// (tests/helpers/spawn_fd_probe.cpp) holds a descriptor without close-on-exec at the
// bottom and one high above its lowered limits, and starts its children through the
// runner.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/strace_inject.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

TEST(InheritedFds, NoneButTheStandardStreamsOnEveryKernel) {
  const fs::path strace = "/usr/bin/strace";
  const std::string probe = (testsupport::helper_dir() / "spawn_fd_probe").string();
  testsupport::TempDir dir("kvfd");
  struct Scenario {
    const char* name;
    bool without_close_range;
    std::vector<std::string> options;
    std::string expected;
  };
  const Scenario scenarios[] = {
      {"close_range", false, {"--lower-hard"}, "posix_spawn: none\ndie_with_app: none\n"},
      // The descriptor high up lies above both limits: only the listing finds it.
      {"no close_range: what /proc/self/fd lists", true, {"--lower-hard"}, "posix_spawn: none\ndie_with_app: none\n"},
      // Every number below the higher of the two limits.
      {"no close_range and no /proc", true, {"--hide-proc"}, "die_with_app: none\n"},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
#ifdef KORVANE_SANITIZED
    // A program of the sanitizer build cannot run without /proc; the release build runs
    // this scenario.
    if (std::find(s.options.begin(), s.options.end(), "--hide-proc") != s.options.end()) continue;
#endif
    std::vector<std::string> argv;
    const fs::path log = dir / "strace.log";
    if (s.without_close_range) {
      if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed (scripts/install-deps)";
      // Only close_range stops the process (--seccomp-bpf): the children's loops over
      // descriptors stay quick.
      argv = {strace.string(), "-f", "--seccomp-bpf", "-qq", "-o", log.string(), "-e", "trace=close_range",
              "-e", "inject=close_range:error=ENOSYS"};
      const auto env = testsupport::strace_env_args();
      argv.insert(argv.end(), env.begin(), env.end());
    }
    argv.push_back(probe);
    argv.push_back("parent");
    argv.insert(argv.end(), s.options.begin(), s.options.end());
    const auto run = testsupport::run_process(argv);
    if (run.exit_code == 77) GTEST_SKIP() << run.err;
    if (s.without_close_range && run.out.empty())
      GTEST_SKIP() << "strace cannot trace here (ptrace not allowed?): " << run.err;
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, s.expected) << run.err;
    if (s.without_close_range) {
      // The runner did ask for close_range and took the older kernel's answer.
      const std::string trace = testsupport::read_file(log);
      EXPECT_NE(trace.find("close_range(3, "), std::string::npos) << trace;
      EXPECT_NE(trace.find("ENOSYS (Function not implemented) (INJECTED)"), std::string::npos) << trace;
    }
  }
}

}  // namespace
