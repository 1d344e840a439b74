// Bounded child runs: a time limit, both output pipes drained on threads of their own
// so a chatty child never blocks, and the child's whole process group killed with
// SIGKILL on every way out, so nothing the child started survives the call.
//
// The group is killed before its leader is reaped: the exit is noticed with
// waitid(WNOWAIT), which leaves the leader a zombie whose pid (and group id) cannot be
// handed to another process until the runner reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/process/process.h"
#include "util/error.h"

namespace platform::process::bounded {

// The child exited by itself within the limit: its status and everything it wrote.
using Completed = Output;

// The limit passed first: only what arrived on standard error is kept.
struct TimedOut {
  std::string stderr_bytes;
};

using BoundedOutcome = std::variant<Completed, TimedOut>;

// How long each collect waits for a pipe's reader after the child has gone.
inline constexpr std::chrono::seconds COLLECT_WAIT{2};
// The longest wait between two status queries; a wait ends as soon as the child exits.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{50};

struct Options {
  std::chrono::steady_clock::duration poll_interval = POLL_INTERVAL;
  std::chrono::steady_clock::duration collect_wait = COLLECT_WAIT;
  // Called right after the start, before the first status query (tests use it to let
  // the child finish first, or to leave the run by an exception).
  std::function<void(pid_t)> on_spawned;
};

// Runs the command in a process group of its own (a new session when the command asks
// for one) for at most `limit`. The error is the start error or a failed status query;
// the exit status is not judged here. However the call ends, exceptions included, the
// group has been sent SIGKILL and the child reaped. The child dies with this process
// (Command::die_with_app). A run that the application's exit ended (it did not succeed)
// or kept from starting is the error of live_groups::ended_by_exit_error.
util::Result<BoundedOutcome> run_bounded(Command command, std::chrono::steady_clock::duration limit,
                                         const Options& options = {});

// One captured pipe while a run lasts: the reader thread appends to the buffer and
// reports once when it has stopped reading. The thread owns the pipe and shares the
// state; it is never joined.
struct Drain {
  struct State {
    std::mutex mutex;
    std::condition_variable stopped;
    std::string buffer;
    bool finished = false;  // the reader reached the end of its stream (or a read error)
    bool broken = false;    // the reader ended abnormally
  };
  std::shared_ptr<State> state;
};

// Starts the reader thread of one pipe (label "stdout" or "stderr"). Fails only when
// the thread cannot be started; the pipe is closed then.
util::Result<Drain> drain(std::string_view label, UniqueFd pipe);

// Waits up to `wait` for the reader to stop, then takes what its buffer holds (leaving
// it empty). Without a drain, empty.
std::string collect(std::string_view label, const std::optional<Drain>& drain,
                    std::chrono::steady_clock::duration wait = COLLECT_WAIT);

}  // namespace platform::process::bounded
