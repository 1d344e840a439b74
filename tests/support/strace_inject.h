// Running code under strace that answers some system calls as an older kernel (or
// another file system) would: `-e inject=SYSCALL:error=E`, `delay_enter=...` and the like,
// for the program, its threads and the children it forks up to their own exec. A test
// that needs it skips with the reason when strace is missing or may not trace here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace testsupport {

// Why strace cannot inject an answer here, or nothing when it can (asked once per
// process: a shell under strace must see the getppid answer that strace gives it).
std::optional<std::string> strace_unusable();

// The command that runs a program under strace with `strace_args` (e.g. "-e",
// "trace=close_range", "-e", "inject=close_range:error=EINVAL"), writing its record of
// the traced calls to `trace_file`; the program and its arguments follow.
std::vector<std::string> strace_command(const std::vector<std::string>& strace_args, const std::string& trace_file);

// strace's options for the traced program's environment: LeakSanitizer cannot work under
// ptrace, so a program of the sanitizer build runs there without its leak check (the
// option means nothing to a program built without the sanitizers).
std::vector<std::string> strace_env_args();

struct InjectedRun {
  ProcessResult result;  // the program's own exit status (strace passes it on)
  std::string trace;     // strace's record of the traced calls
};
// Runs `argv` under strace_command(strace_args, ...).
InjectedRun run_injected(const std::vector<std::string>& strace_args, const std::vector<std::string>& argv,
                         const ProcessOptions& options = {});

// How many calls of `syscall` in a trace got strace's injected answer (or delay).
std::size_t injected_calls(const std::string& trace, const std::string& syscall);

// This test binary running only the tests that the gtest filter names.
std::vector<std::string> this_test_binary(const std::string& filter);
// Whether a run of this_test_binary ran `count` tests and all passed (none skipped).
bool all_passed(const ProcessResult& run, int count);

}  // namespace testsupport
