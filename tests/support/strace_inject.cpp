#include "support/strace_inject.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>

namespace testsupport {

namespace {
const char* const STRACE = "/usr/bin/strace";
}

std::optional<std::string> strace_unusable() {
  static std::once_flag once;
  static std::optional<std::string> why;
  std::call_once(once, [] {
    if (!std::filesystem::exists(STRACE)) {
      why = "strace is not installed (scripts/install-deps)";
      return;
    }
    ProcessOptions options;
    options.timeout = std::chrono::milliseconds(20000);
    auto probe = run_process({STRACE, "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "-e", "trace=getppid", "-e",
                              "inject=getppid:retval=4242", "/bin/sh", "-c", "echo $PPID"},
                             options);
    if (probe.exit_code != 0 || probe.out != "4242\n")
      why = "strace cannot trace or inject here (ptrace not allowed?): " + probe.err;
  });
  return why;
}

std::vector<std::string> strace_command(const std::vector<std::string>& strace_args, const std::string& trace_file) {
  // -b execve: a child that runs another program is let go at its exec (a backend that
  // outlives the program is not held by strace, nor slowed). strace's seccomp filter does
  // not go with it, so every call of the program stops in strace, answered or not.
  std::vector<std::string> command = {STRACE, "-f", "-qq", "-b", "execve", "-o", trace_file};
  const auto env = strace_env_args();
  command.insert(command.end(), env.begin(), env.end());
  command.insert(command.end(), strace_args.begin(), strace_args.end());
  command.push_back("--");
  return command;
}

std::vector<std::string> strace_env_args() {
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  if (!asan.empty()) asan += ':';
  return {"-E", "ASAN_OPTIONS=" + asan + "detect_leaks=0"};
}

InjectedRun run_injected(const std::vector<std::string>& strace_args, const std::vector<std::string>& argv,
                         const ProcessOptions& options) {
  TempDir dir("kvsi");
  const std::string trace_file = (dir / "trace").string();
  std::vector<std::string> command = strace_command(strace_args, trace_file);
  command.insert(command.end(), argv.begin(), argv.end());
  InjectedRun run;
  run.result = run_process(command, options);
  run.trace = read_file(trace_file);
  return run;
}

std::size_t injected_calls(const std::string& trace, const std::string& syscall) {
  // "PID name(args) = -1 E... (INJECTED)", or across threads "PID <... name resumed>) = ..."
  std::size_t n = 0;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(INJECTED)") == std::string::npos && line.find("(DELAYED)") == std::string::npos) continue;
    if (line.find(' ' + syscall + '(') != std::string::npos || line.find("<... " + syscall + " resumed>") != std::string::npos)
      ++n;
  }
  return n;
}

std::vector<std::string> this_test_binary(const std::string& filter) {
  return {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter,
          "--gtest_brief=0"};
}

bool all_passed(const ProcessResult& run, int count) {
  return run.exit_code == 0 && run.out.find("[  PASSED  ] " + std::to_string(count) + " test") != std::string::npos &&
         run.out.find("[  SKIPPED ]") == std::string::npos && run.out.find("[  FAILED  ]") == std::string::npos;
}

}  // namespace testsupport
