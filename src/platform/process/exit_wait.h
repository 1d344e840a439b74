// Waiting for a child's exit with a time-out that ends as soon as the child does.
//
// The wait never reaps: the caller asks for the status afterwards (has_exited, try_wait,
// wait), so the child's pid and group id stay reserved until the caller is done with
// them. A pidfd (platform::proc::open_pidfd) is polled with the time given; where the
// kernel offers no pidfd, the child is checked every EXIT_CHECK_SLICE instead.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "platform/process/process.h"

namespace platform::process {

// How often the fallback without a pidfd checks whether the child has exited.
inline constexpr std::chrono::milliseconds EXIT_CHECK_SLICE{2};

class ExitWatch {
 public:
  // Watches a child of this process (not yet reaped).
  explicit ExitWatch(pid_t pid);
  // The same without a pidfd, as on a kernel that has none (tests).
  static ExitWatch without_pidfd(pid_t pid);

  // Returns once the child has exited or `timeout` has passed, whichever comes first.
  // Reaps nothing; a zero or negative timeout returns at once.
  void wait(std::chrono::steady_clock::duration timeout) const;

  bool has_pidfd() const { return pidfd_.valid(); }

 private:
  ExitWatch(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  pid_t pid_;
  UniqueFd pidfd_;
};

}  // namespace platform::process
