// The process groups of the children that runners are waiting for right now (bounded
// runs, pip), so that the exit can end them instead of leaving them running
// unsupervised once this process is gone.
//
// A runner registers its child right after the spawn and keeps the registration until
// it has reaped the child. Only children that lead a group of their own are registered.
// `stop_all` signals a group only while its leader is provably still an unreaped child
// of this process (checked with every reap held off), so a recycled pid never gets it.
//
// A run that the exit ended, or kept from starting, is no result: the runners return
// the error of `ended_by_exit_error`, and whoever judges a run (a broken tree, a failed
// install) tells it apart with `ended_by_exit` and judges nothing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/process/process.h"
#include "util/error.h"

namespace platform::process::live_groups {

// How long the exit waits for the signalled children before it kills what is left.
inline constexpr std::chrono::milliseconds STOP_WAIT{3000};

// One registered child; unregisters it when destroyed. Move-only.
class Registration {
 public:
  Registration() = default;
  explicit Registration(std::uint64_t id) : id_(id) {}
  Registration(Registration&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  // Whether the exit signalled this child (`stop_all`, or a child started after the
  // exit began, which is killed as soon as it is registered).
  bool ended_by_exit() const;

 private:
  std::uint64_t id_ = 0;  // 0: nothing registered
};

// The program's file name and its first two arguments ("python3 -m pip"): what the
// exit's log lines call a child.
std::string describe(const Command& command);

// Registers a started child under that description. A child without a group of its
// own, or one already reaped, is not registered. Once the exit has begun, the child's
// group is sent SIGKILL right away (INFO "Stopping {what} (process group {pid}) before
// exit"): the caller must be the child's runner, the only one that reaps it.
[[nodiscard]] Registration track(const Child& child, std::string what);

// How many children are registered.
std::size_t count();

// For the exit: from now on runners start no child. SIGTERM to the group of every
// registered child, with INFO "Stopping {what} (process group {pid}) before exit" for
// each; waits up to `wait` for their runners to reap them; then SIGKILL to the groups
// still registered, with WARN "{what} (process group {pid}) did not stop within {wait};
// killing it" ({wait} as util::describe_wait writes it). Returns at once when nothing is
// registered.
void stop_all(std::chrono::milliseconds wait = STOP_WAIT);

// Whether the exit has begun (`stop_all` was called): a runner starts nothing then.
bool exiting();

// The error of a run that the exit ended or kept from starting: "{what} did not run to
// its end: the application is exiting", of the kind util::Error::Kind::EndedByExit.
util::Error ended_by_exit_error(std::string_view what);
// Whether an error (under any context messages) is of the kind EndedByExit, which the
// program gives to what the application's exit ended or refused: that error, or a
// backend start refused for the exit. No errno is taken for it.
bool ended_by_exit(const util::Error& error);

// Tests only: forgets that the exit has begun, so that a later test of the same process
// can run children again.
void reopen_for_tests();

}  // namespace platform::process::live_groups
