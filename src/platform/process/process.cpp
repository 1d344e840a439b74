#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include "platform/process/bounded.h"
#include "util/text.h"

extern char** environ;

namespace platform::process {
namespace {

// Owns the spawn attribute objects for the length of one spawn.
struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

// Sets up one standard stream of the child. For a pipe, `parent_end` receives this
// process's end and `child_end` the end that is closed here once the child started.
int plan_stdio(SpawnAttrs& sa, const Stdio& io, int target, UniqueFd& parent_end, UniqueFd& child_end) {
  switch (io.kind) {
    case Stdio::Kind::Inherit:
      return 0;
    case Stdio::Kind::Null:
      return posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null",
                                              target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::Kind::Fd:
      // dup2 onto the same number clears close-on-exec (glibc), so this works for 0-2 too.
      return posix_spawn_file_actions_adddup2(&sa.actions, io.fd, target);
    case Stdio::Kind::Piped: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      UniqueFd read_end(fds[0]), write_end(fds[1]);
      if (target == 0) {
        child_end = std::move(read_end);
        parent_end = std::move(write_end);
      } else {
        child_end = std::move(write_end);
        parent_end = std::move(read_end);
      }
      return posix_spawn_file_actions_adddup2(&sa.actions, child_end.get(), target);
    }
  }
  return EINVAL;
}

}  // namespace

// --- Command -----------------------------------------------------------------------

Command::Command(std::filesystem::path program) : program_(std::move(program)) {}

Command& Command::arg(std::string value) {
  args_.push_back(std::move(value));
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::env(std::string name, std::string value) {
  env_changes_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::env_remove(std::string name) {
  env_changes_.emplace_back(std::move(name), std::nullopt);
  return *this;
}

Command& Command::current_dir(std::filesystem::path dir) {
  dir_ = std::move(dir);
  return *this;
}

Command& Command::set_stdin(Stdio s) {
  stdin_ = s;
  return *this;
}

Command& Command::set_stdout(Stdio s) {
  stdout_ = s;
  return *this;
}

Command& Command::set_stderr(Stdio s) {
  stderr_ = s;
  return *this;
}

Command& Command::group(Group g) {
  group_ = g;
  return *this;
}

Command& Command::die_with_app(bool on) {
  die_with_app_ = on;
  return *this;
}

std::vector<std::string> Command::build_env() const {
  std::vector<std::string> out;
  auto changed = [this](std::string_view name) {
    for (const auto& change : env_changes_) {
      if (change.first == name) return true;
    }
    return false;
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    if (eq != std::string_view::npos && changed(name)) continue;
    out.emplace_back(entry);
  }
  // Apply the changes in order; a later change of the same name replaces an earlier one.
  for (std::size_t i = 0; i < env_changes_.size(); ++i) {
    const auto& [name, value] = env_changes_[i];
    bool overridden = false;
    for (std::size_t j = i + 1; j < env_changes_.size(); ++j) {
      if (env_changes_[j].first == name) overridden = true;
    }
    if (!overridden && value) out.push_back(name + "=" + *value);
  }
  return out;
}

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

// --- spawn -------------------------------------------------------------------------

namespace {

// The thread that forks the children dying with the application. The kernel sends a
// child's parent-death signal when the thread that forked it ends, not the process, and
// the threads that run children come and go; this one is started once and never ends.
// Jobs run one at a time, in order.
class Spawner {
 public:
  // Runs `job` on the spawner thread and waits for its result. The error when the
  // thread cannot be started (tried again on the next call).
  util::Result<Child> run(const std::function<util::Result<Child>()>& job) {
    // Shared with the job, so the promise outlives whatever the spawner thread still
    // does with it after the result is ready.
    auto promise = std::make_shared<std::promise<util::Result<Child>>>();
    auto result = promise->get_future();
    {
      std::lock_guard lock(mutex_);
      if (!started_) {
        try {
          std::thread([this] { loop(); }).detach();
        } catch (const std::system_error& e) {
          return util::fail(fmt::format("could not start the spawner thread: {}", e.what()));
        }
        started_ = true;
      }
      jobs_.emplace_back([promise, &job] {
        try {
          promise->set_value(job());
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
    }
    wake_.notify_one();
    return result.get();
  }

 private:
  [[noreturn]] void loop() {
    ::pthread_setname_np(::pthread_self(), "spawner");
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
};

// Never destroyed: the thread uses it until the process ends.
Spawner& spawner() {
  static Spawner* s = new Spawner;
  return *s;
}

// Where the child execs: the program itself when it names a path, else each entry of
// this process's PATH joined with it, in order, as execvp searches (an empty entry is
// the working directory; without PATH, /bin:/usr/bin).
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  while (true) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    out.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// What the child does between the vfork and the exec. It shares this process's memory
// while the spawner thread waits for it: it only reads this plan (made beforehand) and
// makes raw system calls (no library wrapper that keeps state or that a sanitizer
// intercepts). A failure writes its errno into `report` and ends the child.
struct ChildPlan {
  pid_t parent = 0;
  Group group = Group::Inherit;
  Stdio io[3];
  int io_fd[3] = {-1, -1, -1};  // the descriptor to put at 0-2 (Fd and Piped)
  const char* dir = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  std::vector<const char*> candidates;
  int report = -1;
  int max_fd = 0;  // for closing without close_range
};

#define KORVANE_CHILD_CODE [[noreturn]] __attribute__((noinline, no_sanitize("address", "undefined")))

KORVANE_CHILD_CODE void child_fail(int report, int err) {
  (void)::syscall(SYS_write, report, &err, sizeof err);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

KORVANE_CHILD_CODE void run_child(const ChildPlan& plan) {
  const int report = plan.report;
  // Dies with the application. When the application ended before this line, the death
  // signal will never come: the parent is then somebody else.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) child_fail(report, errno);
  if (::syscall(SYS_getppid) != plan.parent) ::syscall(SYS_exit_group, 127);

  if (plan.group == Group::Own && ::syscall(SYS_setpgid, 0, 0) != 0) child_fail(report, errno);
  if (plan.group == Group::NewSession && ::syscall(SYS_setsid) < 0) child_fail(report, errno);

  for (int target = 0; target < 3; ++target) {
    switch (plan.io[target].kind) {
      case Stdio::Kind::Inherit:
        break;
      case Stdio::Kind::Null: {
        const long fd = ::syscall(SYS_openat, AT_FDCWD, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        if (fd < 0) child_fail(report, errno);
        if (fd != target) {
          if (::syscall(SYS_dup3, fd, target, 0) < 0) child_fail(report, errno);
          ::syscall(SYS_close, fd);
        }
        break;
      }
      case Stdio::Kind::Fd:
      case Stdio::Kind::Piped: {
        const int fd = plan.io_fd[target];
        // A descriptor already in place only loses its close-on-exec.
        if (fd == target) {
          if (::syscall(SYS_fcntl, fd, F_SETFD, 0) != 0) child_fail(report, errno);
        } else if (::syscall(SYS_dup3, fd, target, 0) < 0) {
          child_fail(report, errno);
        }
        break;
      }
    }
  }
  if (plan.dir && ::syscall(SYS_chdir, plan.dir) != 0) child_fail(report, errno);

  // Whatever this process holds open, the child sees only 0-2 (and the report pipe,
  // which closes at the exec).
  if ((report > 3 && ::syscall(SYS_close_range, 3, report - 1, 0) != 0) ||
      ::syscall(SYS_close_range, report + 1, ~0U, 0) != 0) {
    for (int fd = 3; fd < plan.max_fd; ++fd)
      if (fd != report) ::syscall(SYS_close, fd);
  }

  // Default dispositions (a zeroed kernel sigaction is SIG_DFL on every layout), then an
  // empty mask: the thread that made the child blocks every signal until it is back.
  const unsigned long default_action[4] = {};
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)::syscall(SYS_rt_sigaction, sig, default_action, nullptr, sizeof(unsigned long));
  }
  const unsigned long empty_mask = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty_mask, nullptr, sizeof empty_mask);

  // As execvp: a candidate that is missing or may not be run is skipped; any other
  // failure ends the search. Having skipped a denied one, the search fails as denied.
  bool denied = false;
  for (const char* candidate : plan.candidates) {
    ::syscall(SYS_execve, candidate, plan.argv, plan.envp);
    const int failure = errno;
    if (failure == EACCES) {
      denied = true;
    } else if (failure != ENOENT && failure != ENOTDIR && failure != ELOOP && failure != ENAMETOOLONG &&
               failure != ESTALE && failure != ENODEV && failure != ETIMEDOUT) {
      child_fail(report, failure);
    }
  }
  child_fail(report, denied ? EACCES : ENOENT);
}

#undef KORVANE_CHILD_CODE

// vfork, as posix_spawn does (no copy of this process's page tables): the calling thread
// waits until the child has exec'd or ended.
pid_t start_child(const ChildPlan& plan) {
  const pid_t pid = ::vfork();
  if (pid == 0) run_child(plan);
  return pid;
}

// The spawn of a child that dies with the application, on the spawner thread, with the
// same set-up as the posix_spawn below.
util::Result<Child> spawn_dying_with_app(const Command& command) {
  UniqueFd parent_end[3], child_end[3];
  ChildPlan plan;
  plan.io[0] = command.stdin_io();
  plan.io[1] = command.stdout_io();
  plan.io[2] = command.stderr_io();
  for (int target = 0; target < 3; ++target) {
    if (plan.io[target].kind == Stdio::Kind::Fd) plan.io_fd[target] = plan.io[target].fd;
    if (plan.io[target].kind != Stdio::Kind::Piped) continue;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return util::fail(util::Error::last_os_error());
    UniqueFd read_end(fds[0]), write_end(fds[1]);
    parent_end[target] = target == 0 ? std::move(write_end) : std::move(read_end);
    child_end[target] = target == 0 ? std::move(read_end) : std::move(write_end);
    plan.io_fd[target] = child_end[target].get();
  }

  const std::string& program = command.program().native();
  std::vector<std::string> candidates = exec_candidates(program);
  for (const auto& c : candidates) plan.candidates.push_back(c.c_str());
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : command.arguments()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env = command.build_env();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  plan.argv = argv.data();
  plan.envp = envp.data();
  if (command.dir()) plan.dir = command.dir()->c_str();
  plan.group = command.group();
  rlimit files{};
  plan.max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? static_cast<int>(files.rlim_cur)
                                                                                   : 65536;

  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return util::fail(util::Error::last_os_error());
  UniqueFd report_read(report_fds[0]), report_write(report_fds[1]);
  plan.report = report_write.get();
  plan.parent = ::getpid();

  // No signal handler may run in the child (on this thread's stack) before its
  // dispositions are reset.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = start_child(plan);
  const int start_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return util::fail(util::Error::from_errno(start_error));

  // The report pipe closes at the exec; an errno arrives when the child failed before.
  report_write.reset();
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return util::fail(util::Error::from_errno(child_error));
  }
  return Child(pid, command.group(), std::move(parent_end[0]), std::move(parent_end[1]), std::move(parent_end[2]));
}

}  // namespace

util::Result<Child> spawn(const Command& command) {
  if (command.dies_with_app()) return spawner().run([&] { return spawn_dying_with_app(command); });

  SpawnAttrs sa;
  UniqueFd parent_in, parent_out, parent_err;
  UniqueFd child_in, child_out, child_err;

  int rc = plan_stdio(sa, command.stdin_io(), 0, parent_in, child_in);
  if (rc == 0) rc = plan_stdio(sa, command.stdout_io(), 1, parent_out, child_out);
  if (rc == 0) rc = plan_stdio(sa, command.stderr_io(), 2, parent_err, child_err);
  if (rc == 0 && command.dir())
    rc = posix_spawn_file_actions_addchdir_np(&sa.actions, command.dir()->c_str());
  // Whatever this process holds open, the child sees only 0-2.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  if (rc != 0) return util::fail(util::Error::from_errno(rc));

  sigset_t empty_mask, all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  // glibc leaves its two internal signals (32 and 33) out of sigfillset and sets them to
  // SIG_IGN in the child unless they are in the default set, so the child would start
  // with them ignored. Name them here by their bits (sigaddset refuses them).
  all_signals.__val[0] |= (1UL << (32 - 1)) | (1UL << (33 - 1));
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  posix_spawnattr_setsigmask(&sa.attr, &empty_mask);
  posix_spawnattr_setsigdefault(&sa.attr, &all_signals);
  switch (command.group()) {
    case Group::Inherit:
      break;
    case Group::Own:
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&sa.attr, 0);
      break;
    case Group::NewSession:
      flags |= POSIX_SPAWN_SETSID;
      break;
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  const std::string& program = command.program().native();
  std::vector<char*> argv;
  argv.reserve(command.arguments().size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : command.arguments()) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env = command.build_env();
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  bool search_path = program.find('/') == std::string::npos;
  rc = search_path ? ::posix_spawnp(&pid, program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data())
                   : ::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return util::fail(util::Error::from_errno(rc));
  return Child(pid, command.group(), std::move(parent_in), std::move(parent_out), std::move(parent_err));
}

util::Result<Output> wait_with_output(Child child) {
  // Dropping this process's end of the child's stdin lets a child that reads it finish.
  child.take_stdin();
  UniqueFd fds[2] = {child.take_stdout(), child.take_stderr()};
  std::string bufs[2];
  std::array<char, 8192> chunk{};
  util::Error read_error;
  bool failed = false;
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
  auto status = child.wait();
  if (!status) return util::fail(status.error());
  if (failed) return util::fail(read_error);
  return Output{*status, std::move(bufs[0]), std::move(bufs[1])};
}

bool is_not_found(const util::Error& error) { return error.os_error() == ENOENT; }

// --- Python children ---------------------------------------------------------------

void apply_python_env(Command& command) {
  command.env("PYTHONNOUSERSITE", "1");
  command.env_remove("PYTHONPATH");
  command.env_remove("PYTHONHOME");
  command.env_remove("PYTHONSTARTUP");
}

Command python_command(const std::filesystem::path& python, const std::vector<std::string>& args) {
  // The child starts in PYTHON_CHILD_DIR, so a relative interpreter path must be made
  // absolute first; a bare name is searched for on PATH and stays as it is.
  std::filesystem::path program = python;
  if (python.is_relative() && python.native().find('/') != std::string::npos) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(python, ec);
    if (!ec) program = abs;
  }
  Command command(program);
  command.args(args);
  apply_python_env(command);
  command.current_dir(PYTHON_CHILD_DIR);
  return command;
}

std::string timed_out_text(std::chrono::steady_clock::duration limit, std::string_view stderr_bytes) {
  return fmt::format("timed out after {}; partial stderr: {}", util::format_secs(limit),
                     tail_for_log(util::lossy_utf8(stderr_bytes)));
}

util::Result<Output> run_python_capture_bounded(const std::filesystem::path& python,
                                                const std::vector<std::string>& args,
                                                std::chrono::steady_clock::duration limit) {
  Command command = python_command(python, args);
  command.set_stdin(Stdio::null()).set_stdout(Stdio::piped()).set_stderr(Stdio::piped());
  auto outcome = bounded::run_bounded(std::move(command), limit);
  if (!outcome) return util::fail(std::move(outcome.error()));
  if (auto* timed_out = std::get_if<bounded::TimedOut>(&*outcome))
    return util::fail(timed_out_text(limit, timed_out->stderr_bytes));
  return std::move(std::get<bounded::Completed>(*outcome));
}

std::string tail_for_log(std::string_view text) {
  std::string_view trimmed = util::trim(text);
  if (trimmed.size() <= TAIL_BYTES) return std::string(trimmed);
  std::size_t start = trimmed.size() - TAIL_BYTES;
  // Move forward past continuation bytes so the tail starts on a character boundary.
  while (start < trimmed.size() && (static_cast<unsigned char>(trimmed[start]) & 0xC0) == 0x80) ++start;
  return fmt::format("...(truncated to last {} bytes)\n{}", TAIL_BYTES, trimmed.substr(start));
}

}  // namespace platform::process
