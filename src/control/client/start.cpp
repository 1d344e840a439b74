/*
 * Watches a freshly launched child until it answers on the control socket, exits or runs out of
 * time. Each round of wait_for_start drains the child's error pipe, asks for its exit status,
 * probes the socket through served_by, then sleeps in poll until there is pipe activity or the
 * look interval has passed. The drained tail becomes the failure reason when the exit status is
 * not success.
 */
#include "control/client/start.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "control/client/client.h"
#include "shutdown/shutdown.h"
#include "util/text.h"

namespace control::client {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Reads what the pipe holds now, keeping the last `cap` bytes. False once it has
// reached its end or failed: nothing more will come.
bool drain(int fd, std::string& kept, std::size_t cap) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      kept.append(buf, static_cast<std::size_t>(n));
      // Only the tail survives: with a cap of 65536 and 4096 new bytes on a full buffer, the
      // oldest 4096 go.
      if (kept.size() > cap) kept.erase(0, kept.size() - cap);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means end of file and gives false; an empty but open pipe gives true, which needs
    // the descriptor to be non-blocking.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

std::string reason_of(const std::string& err, const platform::process::ExitStatus& status) {
  std::string text(util::trim_end(util::lossy_utf8(err)));
  if (!text.empty()) return text;
  return fmt::format("Korvane Vantor ended without running ({})", status.to_string());
}

}  // namespace

std::chrono::milliseconds start_wait() {
  return millis_from_env(START_WAIT_ENV).value_or(korvane::shutdown::longest_exit() + START_SETUP_MARGIN);
}

bool served_by(const fs::path& path, pid_t pid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path.native();
  // The >= leaves room for the terminating zero that the cleared struct supplies.
  if (native.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, native.data(), native.size());
  platform::process::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return false;
  return peer.pid == pid;
}

StartOutcome wait_for_start(platform::process::Child& child, platform::process::UniqueFd stderr_fd,
                            const std::optional<fs::path>& socket, std::chrono::milliseconds wait) {
  if (stderr_fd) (void)::fcntl(stderr_fd.get(), F_SETFL, ::fcntl(stderr_fd.get(), F_GETFL) | O_NONBLOCK);
  bool reading = static_cast<bool>(stderr_fd);
  std::string err;
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (reading) reading = drain(stderr_fd.get(), err, START_REASON_BYTES);
    // Its end, from its own exit status: a process it started may hold the pipe open.
    if (auto ended = child.try_wait(); ended && *ended) {
      if ((*ended)->success()) return {StartOutcome::Kind::HandedOver, {}};
      // The child may have written between the read above and its exit, so its last words are
      // fetched before the reason is built.
      if (reading) (void)drain(stderr_fd.get(), err, START_REASON_BYTES);
      return {StartOutcome::Kind::Ended, reason_of(err, **ended)};
    }
    if (socket && served_by(*socket, child.id())) return {StartOutcome::Kind::Answered, {}};

    const auto now = Clock::now();
    if (now >= deadline) return {StartOutcome::Kind::StillStarting, {}};
    // Rounded up, since a remainder under 1 ms would otherwise become a zero timeout and spin
    // until the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    // A pipe at its end is left out, or it would end every poll at once.
    pollfd p{reading ? stderr_fd.get() : -1, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(std::min(left, START_LOOK_INTERVAL).count()));
  }
}

}  // namespace control::client
