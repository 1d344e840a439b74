// The real korvane-desktop as a subprocess in a world of its own: a short temporary HOME
// (data, config and runtime directories inside it), the headless desktop backend with a
// journal, the test world's resources tree, a free port for the backend. Its standard
// output and error go to a file that the test reads.
//
// The destructor kills whatever is left: the application's process group and every
// process whose working directory is the backend's configuration directory (the
// backend runs in a process group of its own).
#pragma once

#include <sys/types.h>

#include <atomic>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace testsupport {

struct AppOptions {
  std::vector<std::string> args;               // after the program name
  std::map<std::string, std::string> env;      // on top of the prepared environment
  std::optional<std::uint16_t> port;           // default: a free port
  bool write_settings = true;                  // settings.json with the port and these:
  bool open_on_start = false;                  //   the dashboard at start
  std::string settings_extra;                  // more members for settings.json, e.g. ",\"config_dir\":\"x\""
  std::string script;                          // headless script (JSON lines), when not empty
  // Runs this instead of the executable (the arguments follow it), e.g. a start script.
  std::vector<std::string> command;
  // Standard input, output and error are a pseudo-terminal that is the controlling
  // terminal of a new session (as in a terminal window); what it shows goes to the output
  // file, and `type` writes to it as the keyboard would.
  bool terminal = false;
  std::optional<std::filesystem::path> executable;  // default: the built korvane-desktop
  std::vector<std::string> env_remove;         // variables taken out of the prepared environment
};

class AppProcess {
 public:
  explicit AppProcess(AppOptions options = {});
  ~AppProcess();
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  // Starts the program (once).
  void start();
  // Starts it again in the same world once the earlier run has ended (its output and
  // journal go on in the same files).
  void start_again();
  // What runs from the next start on in place of the executable (empty: the executable),
  // as AppOptions::command.
  void set_command(std::vector<std::string> command) { options_.command = std::move(command); }
  // Puts a copy of the resources' Python tree into the data directory as the user's tree,
  // current for this version so that the start keeps it, and returns its path: a tree
  // the test may give faults of its own.
  std::filesystem::path prepare_user_tree();
  // Starts another instance with the same world (for the hand-over) and waits for it.
  ProcessResult run_again(const std::vector<std::string>& args, std::chrono::milliseconds timeout);
  // Runs the program with a subcommand (the client role) in the same world.
  ProcessResult run_client(const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path data_dir() const;
  std::filesystem::path config_dir() const;
  std::filesystem::path journal_path() const;
  std::map<std::string, std::string> env() const { return env_; }

  // Standard output and error so far.
  std::string output() const;
  // The journal so far.
  std::string journal() const;
  // Waits until the output from byte `from` on holds `needle`; false after the time-out.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout, std::size_t from = 0);
  bool wait_for_journal(const std::string& needle, std::chrono::milliseconds timeout);
  // Waits until the backend answers HTTP on the port.
  bool wait_for_backend(std::chrono::milliseconds timeout);

  // Keys typed into the terminal ("\x03" is Ctrl-C); terminal mode only.
  void type(const std::string& keys);

  void send_signal(int sig) const;
  // The exit status (or 128+signal), or none after the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

  // Processes (pids) whose working directory is the configuration directory.
  std::vector<pid_t> backend_processes() const;
  // The socket files of the run: the control socket and the single-instance socket.
  std::vector<std::filesystem::path> socket_files() const;

 private:
  AppOptions options_;
  TempDir home_{"kva"};
  std::map<std::string, std::string> env_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
  // Terminal mode: the pseudo-terminal's master side and the thread that copies what it
  // shows into the output file.
  int terminal_fd_ = -1;
  std::atomic<bool> stop_copy_{false};
  std::thread copier_;
};

// Starts the app and waits until its backend is up (the start-up holds the operation guard
// until then) and its control server listens; a fatal test failure otherwise.
void start_ready(AppProcess& app);

// The pid of the process serving the Unix socket (SO_PEERCRED of a bare connection); 0
// when nothing answers there.
pid_t socket_server_pid(const std::filesystem::path& socket);

// The parent of a process; 0 when it cannot be read.
pid_t parent_of(pid_t pid);

// The pid of the fixture backend that serves on the port (its own answer at
// /_fixture/info); 0 for none.
pid_t serving_backend(std::uint16_t port);

// SIGKILL to every korvane-desktop whose HOME is `home` (an app that a client started
// lives outside the test's process groups), for the end of a test.
void kill_apps_of_home(const std::filesystem::path& home);

}  // namespace testsupport
