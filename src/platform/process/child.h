// A started child: its pid, this process's ends of its pipes, its wait and its signals,
// and the wait status it ends with.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "platform/process/command.h"
#include "util/error.h"
#include "util/unique_fd.h"

namespace platform::process {

// An owned file descriptor, closed on destruction.
using UniqueFd = util::UniqueFd;

// A wait status as the system reports it: an exit code, or the signal that ended the child.
struct ExitStatus {
  int raw = 0;

  bool success() const;
  std::optional<int> code() const;
  std::optional<int> signal() const;
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

// Exit status, standard output and standard error of a child that ran to its end.
struct Output {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// A started child. Dropping it closes this process's pipe ends but neither kills nor
// reaps the child: whoever starts a child waits for it (or leaves it to a reaper).
class Child {
 public:
  Child(pid_t pid, Group group, UniqueFd in, UniqueFd out, UniqueFd err)
      : pid_(pid), group_(group), stdin_(std::move(in)), stdout_(std::move(out)), stderr_(std::move(err)) {}
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() = default;

  pid_t id() const { return pid_; }
  // Whether the child leads a group of its own (Group::Own or Group::NewSession).
  bool leads_group() const { return group_ != Group::Inherit; }
  bool reaped() const { return reaped_; }

  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Whether the child has exited, without reaping it: its pid (and so its group id)
  // stays reserved until `wait`, so the group can still be signalled safely.
  util::Result<bool> has_exited();
  // Reaps the child when it has exited.
  util::Result<std::optional<ExitStatus>> try_wait();
  // Waits for the child to exit and reaps it. EINTR is retried.
  util::Result<ExitStatus> wait();
  // Sends a signal to the child's group; nothing when the child leads no group or has
  // been reaped (its ids may belong to someone else by then). Failures are ignored.
  void signal_group(int sig) const;
  // Sends a signal to the child; nothing once reaped. Failures are ignored.
  void signal(int sig) const;

 private:
  pid_t pid_;
  Group group_;
  bool reaped_ = false;
  UniqueFd stdin_, stdout_, stderr_;
};

// Holds off every reap of a child (`Child::try_wait`, `Child::wait`) while it lives. Who
// must signal a child's group from outside its runner holds it: a child that is not
// reaped yet keeps its pid, and so its group id, from going to anybody else.
std::unique_lock<std::shared_mutex> hold_reaps();

// Reads the child's piped standard output and standard error to their ends, then waits
// for it, with no time limit. A stream that was not piped yields empty bytes.
util::Result<Output> wait_with_output(Child child);

}  // namespace platform::process
