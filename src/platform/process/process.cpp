#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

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

util::Result<Child> spawn(const Command& command) {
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
