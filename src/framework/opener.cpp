#include "framework/opener.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "framework/process_info.h"
#include "logging/log.h"
#include "util/open_fds.h"

extern char** environ;

namespace framework {

namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::framework::opener";

bool is_scheme_char(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool has_url_scheme(std::string_view t) {
  auto colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(t[i], i == 0)) return false;
  return true;
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The opener's path: as given when it holds a slash, else the first PATH match.
util::Result<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto sep = dirs.find(':');
    std::string dir(dirs.substr(0, sep));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (sep == std::string_view::npos) break;
    dirs.remove_prefix(sep + 1);
  }
  return util::fail(program + " not found on PATH");
}

// Marks a descriptor close-on-exec (for util::for_each_open_fd).
bool mark_close_on_exec(int fd, void*) {
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return false;
}

// Marks every descriptor above 2 close-on-exec. close_range does it in one call from
// Linux 5.11 on; an older kernel refuses the flag (EINVAL, or ENOSYS before 5.9), and then
// each descriptor that /proc/self/fd lists is marked, or, where that cannot be read
// whole, each number below `bound` (util::last_resort_fd_bound). Only async-signal-safe
// calls: this runs in a child of a multithreaded process.
void close_on_exec_from_3(int bound) {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  util::for_each_open_fd(3, bound, mark_close_on_exec, nullptr);
}

// Whether this kernel marks a range of descriptors close-on-exec, asked once per run on a
// descriptor that is close-on-exec already; the grandchild cannot log which way it took.
void note_close_on_exec_range(int cloexec_fd) {
  static std::atomic<bool> asked{false};
  if (asked.exchange(true)) return;
  if (::close_range(static_cast<unsigned>(cloexec_fd), static_cast<unsigned>(cloexec_fd), CLOSE_RANGE_CLOEXEC) != 0)
    LOG_DEBUG(
        "This kernel cannot mark a range of descriptors close-on-exec (Linux 5.11); marking each open descriptor "
        "of an opened program before its start instead");
}

// The grandchild's set-up before exec. Only async-signal-safe calls: this runs in a
// child of a multithreaded process.
[[noreturn]] void exec_grandchild(int devnull, int err_fd, int rtmin, int fd_bound, const char* path,
                                  char* const* argv) {
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  reset_reserved_signals(rtmin);
  if (::dup2(devnull, 0) < 0 || ::dup2(devnull, 1) < 0 || ::dup2(devnull, 2) < 0) {
    int e = errno;
    (void)!::write(err_fd, &e, sizeof e);
    ::_exit(127);
  }
  // Every descriptor above 2 goes at exec (the error pipe included, which tells the
  // parent that exec succeeded).
  close_on_exec_from_3(fd_bound);
  ::execve(path, argv, environ);
  int e = errno;
  (void)!::write(err_fd, &e, sizeof e);
  ::_exit(127);
}

}  // namespace

util::Status check_open_target(std::string_view target) {
  if (target.empty()) return util::fail("nothing to open: the target is empty");
  if (target.find('\0') != std::string_view::npos) return util::fail("refusing to open a target that holds a NUL byte");
  if (target.front() == '/' || has_url_scheme(target)) return {};
  return util::fail("refusing to open \"" + std::string(target) + "\": neither a URL nor an absolute path");
}

util::Status open_detached(const std::string& target, const std::string& opener) {
  if (auto st = check_open_target(target); !st) return st;
  auto program = find_program(opener);
  if (!program) return util::fail(program.error());

  std::string arg0 = opener;
  std::string arg1 = target;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  const int rtmin = SIGRTMIN;
  const int fd_bound = util::last_resort_fd_bound();
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return util::fail(util::Error::last_os_error().context("cannot open /dev/null"));
  note_close_on_exec_range(devnull);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    auto err = util::Error::last_os_error();
    ::close(devnull);
    return util::fail(std::move(err).context("cannot create a pipe"));
  }

  pid_t child = ::fork();
  if (child < 0) {
    auto err = util::Error::last_os_error();
    ::close(devnull);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return util::fail(std::move(err).context("cannot start " + opener));
  }
  if (child == 0) {
    // The intermediate child: a new session, then the grandchild, then gone, so the
    // opener is re-parented and nobody has to reap it.
    ::close(pipe_fds[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int e = errno;
      (void)!::write(pipe_fds[1], &e, sizeof e);
      ::_exit(127);
    }
    if (grandchild == 0) exec_grandchild(devnull, pipe_fds[1], rtmin, fd_bound, program->c_str(), argv);
    ::_exit(0);
  }

  ::close(pipe_fds[1]);
  ::close(devnull);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(pipe_fds[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(pipe_fds[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno))
    return util::fail(util::Error::from_errno(child_errno).context("cannot start " + opener));
  return {};
}

}  // namespace framework
