#include "platform/process/bounded.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include "logging/log.h"
#include "platform/process/exit_wait.h"
#include "platform/process/live_groups.h"
#include "util/text.h"

namespace platform::process::bounded {
namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::platform::process::bounded";

constexpr std::size_t CHUNK = 8192;

void reader_loop(const std::string& label, int fd, Drain::State& state) {
  std::array<char, CHUNK> buf{};
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG_WARN("Lost part of a child's {}: {}", label, util::Error::last_os_error());
      break;
    }
    std::lock_guard lock(state.mutex);
    state.buffer.append(buf.data(), static_cast<std::size_t>(n));
  }
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::duration limit) {
  auto now = std::chrono::steady_clock::now();
  if (limit <= std::chrono::steady_clock::duration::zero()) return now;
  if (limit > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
  return now + limit;
}

}  // namespace

util::Result<Drain> drain(std::string_view label, UniqueFd pipe) {
  Drain d{std::make_shared<Drain::State>()};
  try {
    // The thread owns the pipe and a share of the state; it is detached, never joined
    // (a grandchild outside the group may hold the pipe open for as long as it likes).
    std::thread([state = d.state, label = std::string(label), fd = std::move(pipe)]() mutable {
      try {
        reader_loop(label, fd.get(), *state);
        fd.reset();
        std::lock_guard lock(state->mutex);
        state->finished = true;
      } catch (...) {
        fd.reset();
        std::lock_guard lock(state->mutex);
        state->broken = true;
      }
      state->stopped.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return util::fail(fmt::format("could not start the reader of a child's {}: {}", label, e.what()));
  }
  return d;
}

std::string collect(std::string_view label, const std::optional<Drain>& drain,
                    std::chrono::steady_clock::duration wait) {
  if (!drain) return {};
  Drain::State& state = *drain->state;
  std::unique_lock lock(state.mutex);
  bool stopped = state.stopped.wait_for(lock, wait, [&] { return state.finished || state.broken; });
  if (!stopped) {
    LOG_WARN(
        "A child's {} reader did not finish within {}; something that inherited the pipe is still holding it "
        "open. Returning what arrived.",
        label, util::format_secs(wait));
  } else if (!state.finished) {
    LOG_WARN("The reader for a child's {} panicked; returning what arrived.", label);
  }
  std::string bytes;
  bytes.swap(state.buffer);
  return bytes;
}

util::Result<BoundedOutcome> run_bounded(Command command, std::chrono::steady_clock::duration limit,
                                         const Options& options) {
  if (command.group() == Group::Inherit) command.group(Group::Own);
  // Nothing the application waits for outlives it, not even when it is killed.
  command.die_with_app();
  const std::string what = live_groups::describe(command);
  if (live_groups::exiting()) return util::fail(live_groups::ended_by_exit_error(what));
  auto started = spawn(command);
  if (!started) return util::fail(std::move(started.error()));
  Child& child = *started;
  const live_groups::Registration live = live_groups::track(child, what);

  // Kills the group and the child and reaps it; failures are ignored (no member left,
  // already gone). The group goes first, while the leader still holds its id. The ways
  // out below call it where the order matters (before collecting the pipes); leaving
  // by any other way, an exception included, calls it too.
  struct KillOnExit {
    Child& child;
    void now() const {
      if (child.reaped()) return;
      child.signal_group(SIGKILL);
      child.signal(SIGKILL);
      (void)child.wait();
    }
    ~KillOnExit() { now(); }
  } kill_and_reap{child};

  std::optional<Drain> out, err;
  if (UniqueFd pipe = child.take_stdout()) {
    auto d = drain("stdout", std::move(pipe));
    if (!d) {
      kill_and_reap.now();
      return util::fail(std::move(d.error()));
    }
    out = std::move(*d);
  }
  if (UniqueFd pipe = child.take_stderr()) {
    auto d = drain("stderr", std::move(pipe));
    if (!d) {
      kill_and_reap.now();
      (void)collect("stdout", out, options.collect_wait);
      return util::fail(std::move(d.error()));
    }
    err = std::move(*d);
  }

  if (options.on_spawned) options.on_spawned(child.id());
  const auto deadline = deadline_after(limit);
  // Between two status queries the runner waits on this, so a round ends as soon as the
  // child has exited rather than after the whole interval.
  const ExitWatch exit_watch(child.id());

  while (true) {
    auto exited = child.has_exited();
    if (!exited) {
      kill_and_reap.now();
      (void)collect("stdout", out, options.collect_wait);
      (void)collect("stderr", err, options.collect_wait);
      return util::fail(std::move(exited.error()));
    }
    if (*exited) {
      // End whatever the child left behind in its group (it may hold the pipes), then
      // reap the leader.
      child.signal_group(SIGKILL);
      auto status = child.wait();
      if (!status) {
        (void)collect("stdout", out, options.collect_wait);
        (void)collect("stderr", err, options.collect_wait);
        return util::fail(std::move(status.error()));
      }
      std::string stdout_bytes = collect("stdout", out, options.collect_wait);
      std::string stderr_bytes = collect("stderr", err, options.collect_wait);
      // A child the exit stopped says nothing about what it was asked; one that finished
      // all the same keeps its result.
      if (!status->success() && live.ended_by_exit()) return util::fail(live_groups::ended_by_exit_error(what));
      return BoundedOutcome{Completed{*status, std::move(stdout_bytes), std::move(stderr_bytes)}};
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      kill_and_reap.now();
      (void)collect("stdout", out, options.collect_wait);
      std::string stderr_bytes = collect("stderr", err, options.collect_wait);
      if (live.ended_by_exit()) return util::fail(live_groups::ended_by_exit_error(what));
      return BoundedOutcome{TimedOut{std::move(stderr_bytes)}};
    }
    exit_watch.wait(std::min<std::chrono::steady_clock::duration>(options.poll_interval, deadline - now));
  }
}

}  // namespace platform::process::bounded
