// Child processes: one runner on posix_spawn for every child the program starts.
//
// Every child gets an empty signal mask and default signal dispositions (the program
// blocks SIGINT/SIGTERM in all threads and ignores SIGPIPE, and both would otherwise
// survive the exec), every descriptor but 0-2 closed, and standard input from
// /dev/null unless the caller says otherwise. Where it lands (own process group, new
// session, working directory, extra environment changes, standard streams) is an
// option of `Command`, so the bounded runs, pip, the backend and a detached start all
// use the same spawn.
//
// A child that must not outlive this process (`Command::die_with_app`: the probes and
// pip, which nobody would supervise once we are gone) is sent SIGKILL by the kernel when
// this process ends, however it ends. The kernel sends that signal when the *thread*
// that forked the child ends, so these children are forked by one spawner thread that
// lives as long as the process; the calling thread only waits for the fork.
//
// The Python helpers live here too: the Python child environment, a bounded
// interpreter run with captured output, and the 4096-byte tail for log lines.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/unique_fd.h"

namespace platform::process {

// An owned file descriptor, closed on destruction.
using UniqueFd = util::UniqueFd;

// Where one of the child's standard streams goes.
struct Stdio {
  enum class Kind {
    Inherit,  // this process's descriptor
    Null,     // /dev/null
    Piped,    // a new pipe; this process keeps the other end (see Child::take_*)
    Fd,       // a descriptor of the caller's (duplicated into the child; the caller keeps it)
  };
  Kind kind = Kind::Inherit;
  int fd = -1;

  static Stdio inherit() { return {Kind::Inherit, -1}; }
  static Stdio null() { return {Kind::Null, -1}; }
  static Stdio piped() { return {Kind::Piped, -1}; }
  static Stdio from_fd(int fd) { return {Kind::Fd, fd}; }
};

// The process group the child lands in.
enum class Group {
  Inherit,     // this program's group
  Own,         // a new group led by the child (group id = its pid)
  NewSession,  // a new session (and group) led by the child, no controlling terminal
};

// A program to start: arguments, environment changes and where it lands.
class Command {
 public:
  // A program without a slash is searched for on PATH.
  explicit Command(std::filesystem::path program);

  Command& arg(std::string value);
  Command& args(const std::vector<std::string>& values);
  // Sets a variable in the child's environment (this process's environment plus the
  // changes, taken when the child starts). A later change of the same name wins.
  Command& env(std::string name, std::string value);
  Command& env_remove(std::string name);
  Command& current_dir(std::filesystem::path dir);
  Command& set_stdin(Stdio s);
  Command& set_stdout(Stdio s);
  Command& set_stderr(Stdio s);
  Command& group(Group g);
  // The child is killed (SIGKILL) when this process ends, a kill of the process
  // included. Not for children that must run on (the backend, a detached opener).
  Command& die_with_app(bool on = true);

  const std::filesystem::path& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  // The environment changes in order: a value to set, or none to remove.
  const std::vector<std::pair<std::string, std::optional<std::string>>>& env_changes() const {
    return env_changes_;
  }
  const std::optional<std::filesystem::path>& dir() const { return dir_; }
  const Stdio& stdin_io() const { return stdin_; }
  const Stdio& stdout_io() const { return stdout_; }
  const Stdio& stderr_io() const { return stderr_; }
  Group group() const { return group_; }
  bool dies_with_app() const { return die_with_app_; }

  // The child's environment: this process's environment with the changes applied,
  // as NAME=value entries.
  std::vector<std::string> build_env() const;

 private:
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes_;
  std::optional<std::filesystem::path> dir_;
  Stdio stdin_ = Stdio::null();
  Stdio stdout_ = Stdio::inherit();
  Stdio stderr_ = Stdio::inherit();
  Group group_ = Group::Inherit;
  bool die_with_app_ = false;
};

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

// Starts the command. The error is the start error (ENOENT, "not found", for a missing
// program; see `is_not_found`).
util::Result<Child> spawn(const Command& command);

// Reads the child's piped standard output and standard error to their ends, then waits
// for it, with no time limit. A stream that was not piped yields empty bytes.
util::Result<Output> wait_with_output(Child child);

// Whether an error is a start error of the kind "not found".
bool is_not_found(const util::Error& error);

// --- Python children -------------------------------------------------------------

// The working directory of every Python child. Runs without "-I" put the working
// directory on sys.path, so it must be one that nobody else can write into.
inline constexpr const char* PYTHON_CHILD_DIR = "/";

// Applies the Python child environment: PYTHONNOUSERSITE=1; PYTHONPATH, PYTHONHOME and
// PYTHONSTARTUP removed.
void apply_python_env(Command& command);

// A command running the interpreter with the arguments in order, the Python child
// environment and the fixed working directory. The standard streams are left at the
// Command defaults for the caller to set.
Command python_command(const std::filesystem::path& python, const std::vector<std::string>& args);

// Runs the interpreter with the arguments (Python child environment, stdin from
// /dev/null, both output streams captured) for at most `limit`. The start or status
// query error is returned unchanged; a time-out becomes the error
// "timed out after {}; partial stderr: {}". The exit status is the caller's to judge.
util::Result<Output> run_python_capture_bounded(const std::filesystem::path& python,
                                                const std::vector<std::string>& args,
                                                std::chrono::steady_clock::duration limit);

// The text of a run's time-out: "timed out after 60s; partial stderr: {tail}".
std::string timed_out_text(std::chrono::steady_clock::duration limit, std::string_view stderr_bytes);

// Output shortened for logs and error texts: trimmed; when longer than 4096 bytes,
// "...(truncated to last 4096 bytes)", a line feed and the last (at most) 4096 bytes,
// starting on a character boundary.
std::string tail_for_log(std::string_view text);

inline constexpr std::size_t TAIL_BYTES = 4096;

}  // namespace platform::process
