// A program to start: its arguments, the changes to its environment, and where it lands
// (process group or session, working directory, standard streams). `spawn` (process.h)
// starts it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::process {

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

// The argument and environment arrays of one exec of a command, made beforehand (a vfork
// child must not allocate): argv is the program as given, then its arguments; envp is
// build_env(). Both end with a null pointer and point into the command (which must
// outlive this) and into this object's own strings.
class ExecArgs {
 public:
  explicit ExecArgs(const Command& command);
  ExecArgs(const ExecArgs&) = delete;
  ExecArgs& operator=(const ExecArgs&) = delete;

  char* const* argv() const { return argv_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> env_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

}  // namespace platform::process
