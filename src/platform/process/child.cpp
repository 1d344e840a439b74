/*
 * Waits for, signals and reaps a started child, and turns its raw wait status into an exit code or
 * a signal. The methods of the child share the reaped flag: once a wait has collected the child,
 * signals do nothing and further waits fail with ECHILD, because the pid may already belong to
 * another process. A process-wide shared mutex lets reaps run side by side, while hold_reaps shuts
 * them out. The output helper drains both pipes before it waits.
 */
#include "platform/process/child.h"

#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

namespace platform::process {

// --- ExitStatus --------------------------------------------------------------------

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

std::string ExitStatus::to_string() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    // sigabbrev_np gives null for a number it has no name for; the text then shows the number
    // alone.
    const char* abbrev = ::sigabbrev_np(*s);
    std::string text = abbrev ? fmt::format("signal: {} (SIG{})", *s, abbrev) : fmt::format("signal: {}", *s);
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {}", raw);
}

// --- Child -------------------------------------------------------------------------

namespace {
// Reaps take it shared, `hold_reaps` exclusively.
std::shared_mutex& reap_mutex() {
  static std::shared_mutex mutex;
  return mutex;
}
}  // namespace

std::unique_lock<std::shared_mutex> hold_reaps() { return std::unique_lock(reap_mutex()); }

util::Result<bool> Child::has_exited() {
  if (reaped_) return true;
  while (true) {
    // With WNOHANG, waitid also returns 0 while the child is still running and leaves si_pid at
    // the zero set here, so the comparison below yields false.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid_;
    if (errno != EINTR) return util::fail(util::Error::last_os_error());
  }
}

util::Result<std::optional<ExitStatus>> Child::try_wait() {
  if (reaped_) return util::fail(util::Error::from_errno(ECHILD));
  while (true) {
    int status = 0;
    std::shared_lock reaping(reap_mutex());
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return ExitStatus{status};
    }
    if (r == 0) return std::optional<ExitStatus>{};
    if (errno != EINTR) return util::fail(util::Error::last_os_error());
  }
}

util::Result<ExitStatus> Child::wait() {
  if (reaped_) return util::fail(util::Error::from_errno(ECHILD));
  while (true) {
    // The wait itself leaves the child unreaped, so it holds no lock; only the reap does.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return util::fail(util::Error::last_os_error());
    }
    int status = 0;
    // The lock lasts for one round only, and WNOHANG keeps the reap from blocking under it. Were
    // it held during the waitid above, hold_reaps would be stuck for as long as the child runs.
    std::shared_lock reaping(reap_mutex());
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return ExitStatus{status};
    }
    if (r < 0 && errno != EINTR) return util::fail(util::Error::last_os_error());
  }
}

void Child::signal_group(int sig) const {
  if (reaped_ || group_ == Group::Inherit) return;
  (void)::killpg(pid_, sig);
}

void Child::signal(int sig) const {
  if (reaped_) return;
  (void)::kill(pid_, sig);
}

util::Result<Output> wait_with_output(Child child) {
  // Dropping this process's end of the child's stdin lets a child that reads it finish.
  child.take_stdin();
  UniqueFd fds[2] = {child.take_stdout(), child.take_stderr()};
  std::string bufs[2];
  std::array<char, 8192> chunk{};
  util::Error read_error;
  bool failed = false;
  // Both pipes are polled together: reading one to its end first could leave the child blocked on
  // the other once that pipe is full.
  while (fds[0] || fds[1]) {
    pollfd pfds[2];
    int idx[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
      if (!fds[i]) continue;
      pfds[n] = {fds[i].get(), POLLIN, 0};
      idx[n++] = i;
    }
    if (::poll(pfds, n, -1) < 0) {
      if (errno == EINTR) continue;
      read_error = util::Error::last_os_error();
      failed = true;
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      // A hangup can set revents without POLLIN, so any event leads to a read, which returns 0 at
      // the end of the stream.
      if (pfds[k].revents == 0) continue;
      int i = idx[k];
      ssize_t r = ::read(fds[i].get(), chunk.data(), chunk.size());
      if (r > 0) {
        bufs[i].append(chunk.data(), static_cast<std::size_t>(r));
      } else if (r == 0) {
        fds[i].reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        read_error = util::Error::last_os_error();
        failed = true;
        fds[i].reset();
      }
    }
  }
  // The child is reaped even after a read error, and a failed wait is reported ahead of that
  // error.
  auto status = child.wait();
  if (!status) return util::fail(status.error());
  if (failed) return util::fail(read_error);
  return Output{*status, std::move(bufs[0]), std::move(bufs[1])};
}

}  // namespace platform::process
