/*
 * Launches the desktop program as a real child process and lets a test watch, drive and clean it
 * up. The constructor only prepares a private world (directories, environment, settings) under a
 * temporary HOME; start() then spawns the child from that stored environment. Output reaches the
 * test through one file, written by the child directly or by a copier thread when a
 * pseudo-terminal is used, and the wait functions poll that file, the journal or the HTTP port.
 * pid_ and status_ track the run: start_again() needs the exit status collected first. The free
 * functions at the end find processes through sockets, /proc and HTTP, without an AppProcess.
 */
#include "support/app_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/python_env/env.h"
#include "json/json.h"
#include "support/test_world.h"
#include "util/text.h"

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// The pointers refer into the strings of `items`, so that vector must outlive the result and stay
// unchanged. The closing null is what exec-style calls stop at: two strings give three entries.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

AppProcess::AppProcess(AppOptions options) : options_(std::move(options)) {
  port_ = options_.port ? *options_.port : testworld::free_port();
  const fs::path home = home_.path();
  fs::create_directories(home / "run");
  ::chmod((home / "run").c_str(), 0700);
  env_ = testworld::scrubbed_env();
  env_["HOME"] = home.string();
  env_["XDG_DATA_HOME"] = (home / "data").string();
  env_["XDG_CONFIG_HOME"] = (home / "cfg").string();
  env_["XDG_RUNTIME_DIR"] = (home / "run").string();
  env_["KORVANE_DESKTOP_UI"] = "headless";
  env_["KORVANE_DESKTOP_HEADLESS_JOURNAL"] = journal_path().string();
  env_["KORVANE_DESKTOP_RESOURCE_DIR"] = testworld::resources_dir().string();
  env_["KORVANE_DESKTOP_LOG"] = "debug";
  env_["NO_COLOR"] = "1";
  // Nothing reaches outside this machine.
  env_["KORVANE_DESKTOP_INDEX_URL"] = "http://127.0.0.1:9";
  env_["KORVANE_DESKTOP_UPDATE_FEED_URL"] = "http://127.0.0.1:9/latest.json";
  env_["KORVANE_DESKTOP_DEV_ARCHIVE_URL"] = "http://127.0.0.1:9/dev.zip";
  env_["PIP_INDEX_URL"] = "http://127.0.0.1:9/simple";
  env_.erase("DISPLAY");
  env_.erase("WAYLAND_DISPLAY");
  env_.erase("DBUS_SESSION_BUS_ADDRESS");
  // The order decides who wins: the caller's variables replace prepared ones, and a name in both
  // lists ends up removed. The script variable is set after both, so neither can suppress it.
  for (const auto& [k, v] : options_.env) env_[k] = v;
  for (const auto& k : options_.env_remove) env_.erase(k);
  if (!options_.script.empty()) {
    write_file(home / "script.jsonl", options_.script);
    env_["KORVANE_DESKTOP_HEADLESS_SCRIPT"] = (home / "script.jsonl").string();
  }
  // settings_extra is pasted in unescaped before the closing brace, so it has to begin with a
  // comma. With port 4000 and ,"config_dir":"x" the file reads
  // {"port":4000,"open_on_start":false,"launch_at_startup":false,"config_dir":"x"}.
  if (options_.write_settings) {
    write_file(data_dir() / "settings.json",
               "{\"port\":" + std::to_string(port_) + ",\"open_on_start\":" +
                   (options_.open_on_start ? "true" : "false") + ",\"launch_at_startup\":false" +
                   options_.settings_extra + "}\n");
  }
}

// A stored status means the child has been reaped and its pid may belong to someone else by now,
// so the kill is limited to runs without one. The negative pid addresses the whole group, which
// the child leads because of the spawn attributes.
AppProcess::~AppProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // The copier polls terminal_fd_, so it is joined before the descriptor is closed; its 50 ms poll
  // time-out bounds how long an idle terminal delays this.
  stop_copy_ = true;
  if (copier_.joinable()) copier_.join();
  if (terminal_fd_ >= 0) ::close(terminal_fd_);
  // Killing by group catches a backend's own children; the second kill covers a process that leads
  // no group.
  for (pid_t p : backend_processes()) {
    ::kill(-p, SIGKILL);
    ::kill(p, SIGKILL);
  }
}

fs::path AppProcess::data_dir() const { return home_.path() / "data" / "io.korvane.desktop"; }
// Directly under HOME, not under XDG_CONFIG_HOME, which is set to "cfg". backend_processes()
// recognises backends by this path.
fs::path AppProcess::config_dir() const { return home_.path() / "korvane"; }
fs::path AppProcess::journal_path() const { return home_.path() / "journal.jsonl"; }

void AppProcess::start() {
  if (pid_ > 0) throw std::runtime_error("app already started");
  std::vector<std::string> argv = options_.command;
  // args follow in either case. posix_spawn does not search PATH, so the first element must be a
  // path, also when it comes from `command`.
  if (argv.empty()) argv.push_back(options_.executable.value_or(desktop_exe()).string());
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  std::vector<std::string> envv;
  for (const auto& [k, v] : env_) envv.push_back(k + "=" + v);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (home_.path() / "output.txt").string();
  std::string terminal;
  if (options_.terminal) {
    // O_NOCTTY keeps the test program from taking this terminal as its own, and O_CLOEXEC keeps
    // the master side out of the child.
    terminal_fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (terminal_fd_ < 0 || ::grantpt(terminal_fd_) != 0 || ::unlockpt(terminal_fd_) != 0 ||
        ::ptsname_r(terminal_fd_, name, sizeof name) != 0)
      throw std::runtime_error("no pseudo-terminal");
    terminal = name;
    // Opened by the leader of a new session, the terminal becomes its controlling one.
    posix_spawn_file_actions_addopen(&actions, 0, terminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    // The copier opens the file without O_CREAT, so it has to exist before the thread starts.
    write_file(out, "");
    copier_ = std::thread([this, out] {
      int file = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      char buf[4096];
      while (!stop_copy_) {
        // The short time-out makes the loop look at stop_copy_ regularly even when the terminal
        // shows nothing.
        pollfd p{terminal_fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::read(terminal_fd_, buf, sizeof buf);
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          // Linux reports this whenever no slave side is open, which can also be the case before
          // the child has opened it, so it does not end the copying. poll returns at once in that
          // state; the sleep prevents a busy loop.
          if (n < 0 && errno == EIO) {  // no process holds the terminal now
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
          }
          break;
        }
        (void)!::write(file, buf, size_t(n));
      }
      ::close(file);
    });
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // O_APPEND puts a second run's output behind the first. Descriptor 2 is then a duplicate of 1,
    // so both streams share one file in the order written.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  posix_spawn_file_actions_addchdir_np(&actions, home_.path().c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals are inherited across exec. An empty mask and default dispositions
  // make the child react to signals regardless of how the test runner was started.
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group numbered like the child's pid. It counts only with
  // POSIX_SPAWN_SETPGROUP; in terminal mode the new session gives the same result, so kill(-pid_)
  // works in both.
  posix_spawnattr_setpgroup(&attr, 0);
  // A session of its own is a process group of its own as well.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      (options_.terminal ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP));
  auto args = c_strings(argv);
  auto envp = c_strings(envv);
  const int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::to_string(rc));
}

// An ended process is not enough: wait_exit() or running() must have collected its status. Both
// fields are reset because start() refuses a positive pid_ and wait_exit() would return the old
// status.
void AppProcess::start_again() {
  if (pid_ <= 0 || !status_) throw std::runtime_error("the earlier run has not ended");
  pid_ = -1;
  status_.reset();
  start();
}

// The marker is written after the copy so that it replaces one from the resources. Call this
// before start().
fs::path AppProcess::prepare_user_tree() {
  const fs::path tree = data_dir() / "python";
  testworld::copy_tree(testworld::resources_tree(), tree);
  write_file(tree / platform::python_env::VERSION_MARKER, std::string(platform::python_env::APP_VERSION));
  return tree;
}

// Uses the executable even when options_.command is set, and leaves pid_ and status_ of the main
// run alone.
ProcessResult AppProcess::run_again(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  std::vector<std::string> argv{options_.executable.value_or(desktop_exe()).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions opts;
  opts.env = env_;
  opts.cwd = home_.path();
  opts.timeout = timeout;
  return run_process(argv, opts);
}

ProcessResult AppProcess::run_client(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  return run_again(args, timeout);
}

std::string AppProcess::output() const { return read_file(home_.path() / "output.txt"); }
std::string AppProcess::journal() const { return read_file(journal_path()); }

namespace {
}  // namespace

// Pass output().size() taken before an action to ignore earlier matches, for instance those of a
// previous run. While the file is shorter than `from`, the search finds nothing and the wait goes
// on.
bool AppProcess::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout, std::size_t from) {
  return wait_until([&] { return output().find(needle, from) != std::string::npos; }, timeout);
}

bool AppProcess::wait_for_journal(const std::string& needle, std::chrono::milliseconds timeout) {
  return wait_until([&] { return journal().find(needle) != std::string::npos; }, timeout);
}

// A refused connection, a slow answer or another status counts as not ready and is tried again
// until the time-out.
bool AppProcess::wait_for_backend(std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        auto r = testworld::http_get(port_, "/", std::chrono::milliseconds(500));
        return r && r->status == 200;
      },
      timeout);
}

void AppProcess::type(const std::string& keys) {
  if (terminal_fd_ < 0) throw std::runtime_error("the app has no terminal");
  if (::write(terminal_fd_, keys.data(), keys.size()) != ssize_t(keys.size()))
    throw std::runtime_error("cannot type into the terminal");
}

// Reaches the started process alone, not its group, unlike the kill in the destructor.
void AppProcess::send_signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

// A child can be reaped once only, so the status is kept and later calls return it without
// waiting. Exit code 3 gives 3; death by SIGKILL (9) gives 137.
std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  wait_until(
      [&] {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_.has_value();
      },
      timeout);
  return status_;
}

bool AppProcess::running() { return pid_ > 0 && !wait_exit(std::chrono::milliseconds(0)); }

// Scans /proc and compares each process's cwd link with config_dir(). Entries that vanish during
// the scan or cannot be read are skipped through the error codes.
std::vector<pid_t> AppProcess::backend_processes() const {
  std::vector<pid_t> found;
  std::error_code ec;
  const fs::path want = config_dir();
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec2);
    if (!ec2 && cwd == want) found.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return found;
}

// A directory that does not exist yet contributes nothing, so this can be called before the start.
std::vector<fs::path> AppProcess::socket_files() const {
  std::vector<fs::path> found;
  for (const auto& dir : {data_dir() / "control", home() / "run"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.is_socket()) found.push_back(e.path());
  }
  return found;
}

pid_t socket_server_pid(const fs::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which the zeroed addr supplies; longer paths are
  // rejected, not truncated.
  if (socket.native().size() >= sizeof addr.sun_path) return 0;
  std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
  // Non-blocking, so a server with a full backlog yields 0 instead of hanging the test.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return 0;
  pid_t pid = 0;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0)
    pid = peer.pid;
  ::close(fd);
  return pid;
}

// The line looks like "PPid:", a tab and the number; stol skips the tab.
pid_t parent_of(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("PPid:")) return static_cast<pid_t>(std::stol(line.substr(5)));
  return 0;
}

// The pid is what the backend reports in its JSON; a failed request, another status or an
// unexpected shape gives 0.
pid_t serving_backend(std::uint16_t port) {
  auto info = testworld::http_get(port, "/_fixture/info", std::chrono::milliseconds(2000));
  if (!info || info->status != 200) return 0;
  auto value = json::parse(info->body);
  if (!value || !value->is_object()) return 0;
  const json::Value* pid = value->as_object().find("pid");
  return pid && pid->is_number() ? static_cast<pid_t>(pid->as_number().as_u64()) : 0;
}

void kill_apps_of_home(const fs::path& home) {
  const std::string want = "HOME=" + home.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec2;
    // An unreadable link yields an empty path, which differs from the executable and skips the
    // process.
    if (fs::read_symlink(entry.path() / "exe", ec2) != desktop_exe()) continue;
    const std::string environ_text = read_file(entry.path() / "environ");
    // Whole entries are compared, so HOME=/tmp/a does not match a process with HOME=/tmp/ab.
    for (const std::string& var : util::split_nul_separated(environ_text))
      if (var == want) ::kill(static_cast<pid_t>(std::stoi(name)), SIGKILL);
  }
}

// A failed ASSERT returns from this function only; the calling test continues unless it checks
// HasFatalFailure(). The output searches begin at byte 0, so this suits a first start.
void start_ready(AppProcess& app) {
  app.start();
  ASSERT_TRUE(app.wait_for_output("Korvane vantor started", std::chrono::seconds(60))) << app.output();
  ASSERT_TRUE(app.wait_for_backend(std::chrono::seconds(30))) << app.output();
  ASSERT_TRUE(app.wait_for_output("Control server listening on", std::chrono::seconds(10))) << app.output();
}

}  // namespace testsupport
