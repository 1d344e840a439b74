// The application's end against what it is doing at that moment, end to end with the
// real binary: an exit request while the backend is being spawned, an exit during the
// start-up health probe, a kill during a backend switch with pip at work, and a lost
// display. Where the moment matters, strace holds it (a delayed system call); those
// tests are skipped when strace is missing or may not trace.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/ops/ops_world.h"
#include "platform/health/health.h"
#include "platform/process/process.h"
#include "support/app_process.h"
#include "support/test_support.h"
#include "support/test_world.h"

using namespace std::chrono_literals;
using testsupport::AppOptions;
using testsupport::AppProcess;

namespace {

namespace fs = std::filesystem;
namespace proc = platform::process;

// Why strace cannot hold a moment here, or nothing when it can.
std::optional<std::string> strace_unusable() {
  if (testsupport::run_process({"sh", "-c", "command -v strace"}).exit_code != 0) return "strace is not installed";
  auto probe = testsupport::run_process({"strace", "-f", "-qq", "--seccomp-bpf", "-o", "/dev/null", "true"});
  if (probe.exit_code != 0) return "strace may not trace here: " + probe.err;
  return std::nullopt;
}

#define SKIP_WITHOUT_STRACE()                                 \
  do {                                                        \
    if (auto why = strace_unusable()) GTEST_SKIP() << *why;   \
  } while (0)

using testsupport::wait_until;

// The children of a process, whichever of its threads started them.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(testsupport::read_file(task.path() / "children"));
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

// A child of the process whose command line (arguments joined by spaces) holds the text.
pid_t child_running(pid_t parent, const std::string& text) {
  for (pid_t child : children_of(parent)) {
    std::string cmdline = testsupport::read_file("/proc/" + std::to_string(child) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(text) != std::string::npos) return child;
  }
  return 0;
}

using testsupport::count_of;

// strace attached to one thread of a running process (its main thread, where the
// process ends), delaying one system call there; it ends with the process.
class Strace {
 public:
  Strace(pid_t pid, const std::string& syscall, std::chrono::milliseconds delay) {
    proc::Command command("strace");
    command.args({"-p", std::to_string(pid), "-o", "/dev/null", "-e", "trace=" + syscall, "-e",
                  "inject=" + syscall + ":delay_enter=" + std::to_string(delay.count() * 1000)});
    log_fd_ = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    command.set_stdout(proc::Stdio::null()).set_stderr(proc::Stdio::from_fd(log_fd_));
    auto child = proc::spawn(command);
    if (child) child_.emplace(std::move(*child));
  }
  ~Strace() {
    if (child_) {
      child_->signal(SIGKILL);
      (void)child_->wait();
    }
    if (log_fd_ >= 0) ::close(log_fd_);
  }
  // Whether it has attached (it says so on standard error).
  bool wait_attached() {
    const auto attached = [&] { return testsupport::read_file(log_path()).find("attached") != std::string::npos; };
    return child_ && wait_until(attached, 10s);
  }

 private:
  std::filesystem::path log_path() const { return dir_ / "strace.log"; }

  testsupport::TempDir dir_{"kvst"};
  int log_fd_ = -1;
  std::optional<proc::Child> child_;
};

}  // namespace

// SIGTERM while the backend is being spawned (its chdir into the configuration
// directory held by strace): the exit waits for the start and stops what it spawned.
TEST(AppExitE2E, ASignalWhileTheBackendIsSpawnedLeavesNoBackend) {
  SKIP_WITHOUT_STRACE();
  AppOptions options;
  // The app runs inside strace, which delays only the backend's chdir into the
  // configuration directory (the app's working directory is HOME).
  options.command = {"/bin/sh", "-c",
                     "exec strace -f -qq --seccomp-bpf -o /dev/null -e trace=chdir "
                     "-e inject=chdir:delay_enter=2000000 -P \"$HOME/korvane\" -- \"$0\"",
                     testsupport::desktop_exe().string()};
  AppProcess app(options);
  fs::create_directories(app.config_dir());  // for -P to name it
  app.start();
  ASSERT_TRUE(app.wait_for_output("Korvane vantor logs:", 60s)) << app.output();
  std::vector<pid_t> traced;
  ASSERT_TRUE(wait_until([&] { return !(traced = children_of(app.pid())).empty(); }, 5s));
  ::kill(traced.front(), SIGTERM);

  auto status = app.wait_exit(60s);
  const std::vector<pid_t> left = app.backend_processes();
  ASSERT_TRUE(status.has_value()) << "the app (or a child of it) never ended\n" << app.output();
  EXPECT_EQ(*status, 0) << app.output();
  EXPECT_TRUE(left.empty()) << "a backend outlived the app\n" << app.output();
  const std::string out = app.output();
  EXPECT_EQ(count_of(out, "Received SIGTERM, shutting down..."), 1u) << out;
  EXPECT_EQ(count_of(out, "Stopping Korvane daemon before exit"), 1u) << out;
  EXPECT_EQ(count_of(out, "Korvane vantor exited with status: "), 1u) << out;
  EXPECT_FALSE(fs::exists(app.data_dir() / "backend.json"));
  EXPECT_TRUE(app.socket_files().empty());
}

// An exit while the start-up health probe runs (a slow one): the probe it stopped is no
// verdict on the tree. The app's own end is held for a moment (strace), so that a repair
// started from the stopped probe would show.
TEST(AppExitE2E, AnExitDuringTheStartUpProbeLeavesTheTreeAlone) {
  SKIP_WITHOUT_STRACE();
  AppProcess app;
  const fs::path tree = app.prepare_user_tree();
  testworld::set_faults(tree, "korvane", R"({"config": {"sleep": 120}})");
  testsupport::write_file(tree / "kept-by-the-user", "1");
  app.start();
  pid_t probe = 0;
  ASSERT_TRUE(wait_until([&] { return (probe = child_running(app.pid(), "-m korvane config ")) != 0; }, 60s))
      << app.output();
  Strace held_end(app.pid(), "exit_group", 1500ms);
  ASSERT_TRUE(held_end.wait_attached());
  app.send_signal(SIGTERM);

  auto status = app.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(testsupport::process_ended(probe));
  std::string out = app.output();
  EXPECT_NE(out.find("Stopping python3 -I -m (process group " + std::to_string(probe) + ") before exit"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("The Korvane health probe was ended by the exit; the Korvane install is left as it is"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Korvane install is broken"), std::string::npos) << out;
  EXPECT_EQ(out.find("Repairing"), std::string::npos) << out;
  EXPECT_EQ(out.find(" ERROR "), std::string::npos) << out;
  EXPECT_EQ(app.journal().find("\"type\":\"notify\""), std::string::npos) << app.journal();
  EXPECT_FALSE(fs::exists(fs::symlink_status(app.data_dir() / ".repair-count")));
  EXPECT_TRUE(fs::exists(tree / "kept-by-the-user")) << "the tree was removed";
  for (const auto& entry : fs::directory_iterator(app.data_dir()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  for (const auto& entry : fs::directory_iterator(platform::health::system_temp_dir()))
    EXPECT_EQ(entry.path().filename().string().find("korvane-desktop-probe-" + std::to_string(app.pid()) + "-"),
              std::string::npos)
        << entry.path();

  // The next start finds the same tree, healthy now, and keeps it.
  testworld::set_faults(tree, "korvane", "");
  const std::size_t mark = out.size();
  app.start_again();
  ASSERT_TRUE(app.wait_for_output("Korvane vantor started", 60s, mark)) << app.output().substr(mark);
  out = app.output().substr(mark);
  EXPECT_NE(out.find("Korvane health probe passed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Copying bundled Python"), std::string::npos) << out;
  EXPECT_TRUE(fs::exists(tree / "kept-by-the-user"));
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0);
}

// SIGKILL while a backend switch has pip at work: pip dies with the app, and the next
// start comes up with no pip of the killed app left.
TEST(AppExitE2E, AKillDuringASwitchLeavesNoPipRunning) {
  testsupport::TempDir pip_dir("kvpd");
  AppOptions options;
  options.env["KV_FAKE_PIP_DIR"] = pip_dir.path().string();
  AppProcess app(options);
  const fs::path tree = app.prepare_user_tree();
  testsupport::write_file(testworld::site_packages(tree) / "pip" / "__main__.py", opstest::FAKE_PIP);
  testsupport::start_ready(app);

  testsupport::write_file(pip_dir / "sleep", "120");
  std::thread client([&] { (void)app.run_client({"backend", "beta"}, 60s); });
  pid_t pip = 0;
  const bool started = wait_until(
      [&] {
        const std::string text = testsupport::read_file(pip_dir / "pid");
        return !text.empty() && (pip = static_cast<pid_t>(std::stol(text))) > 0;
      },
      30s);
  ::kill(app.pid(), SIGKILL);
  client.join();
  ASSERT_TRUE(started) << app.output();
  ASSERT_EQ(app.wait_exit(10s).value_or(-1), 128 + SIGKILL);

  const std::size_t mark = app.output().size();
  app.start_again();
  ASSERT_TRUE(app.wait_for_output("Korvane vantor started", 60s, mark)) << app.output().substr(mark);
  const bool pip_left = !testsupport::process_ended(pip);
  if (pip_left) ::kill(pip, SIGKILL);
  EXPECT_FALSE(pip_left) << "the killed app's pip is still installing into the tree";
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0);
}

// The display goes away under the GTK desktop backend: the exit sequence runs (the
// backend stopped, the socket files removed) and the process ends with status 1.
TEST(AppExitE2E, ALostDisplayStopsTheBackendAndRemovesTheSockets) {
  const fs::path module = testsupport::desktop_exe().parent_path() / "libkorvane_gtk.so";
  if (!fs::exists(module)) GTEST_SKIP() << "the GTK module was not built";
  if (testsupport::run_process({"sh", "-c", "command -v Xvfb"}).exit_code != 0) GTEST_SKIP() << "Xvfb is missing";

  // A display of our own; -displayfd picks a free number and writes it on standard output.
  proc::Command xvfb("Xvfb");
  xvfb.args({"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"})
      .set_stdout(proc::Stdio::piped())
      .set_stderr(proc::Stdio::null())
      .group(proc::Group::Own);
  auto server = proc::spawn(xvfb);
  ASSERT_TRUE(server) << server.error().chain();
  struct EndServer {
    proc::Child& child;
    ~EndServer() {
      child.signal(SIGKILL);
      (void)child.wait();
    }
  } end_server{*server};
  std::string display;
  {
    proc::UniqueFd out = server->take_stdout();
    char c = 0;
    while (::read(out.get(), &c, 1) == 1 && c != '\n') display += c;
  }
  ASSERT_FALSE(display.empty()) << "Xvfb gave no display";

  testsupport::TempDir bus("kvdb");
  AppOptions options;
  options.env["KORVANE_DESKTOP_UI"] = "gtk";
  options.env["DISPLAY"] = ":" + display;
  options.env["GDK_BACKEND"] = "x11";
  options.env["NO_AT_BRIDGE"] = "1";
  options.env["KORVANE_DESKTOP_TRAY_REQUIRE_HOST"] = "0";
  // No session bus: nothing is started to provide one.
  options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (bus.path() / "none").string();
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";
  AppProcess app(options);
  testsupport::start_ready(app);
  ASSERT_NE(app.output().find("Desktop backend: gtk"), std::string::npos) << app.output();
  const std::vector<pid_t> backend = app.backend_processes();
  ASSERT_EQ(backend.size(), 1u);
  ASSERT_EQ(app.socket_files().size(), 2u);

  server->signal(SIGKILL);
  auto status = app.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 1);
  const std::string out = app.output();
  EXPECT_NE(out.find("Lost the connection to the display; exiting"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "Stopping Korvane daemon before exit"), 1u) << out;
  EXPECT_FALSE(testsupport::group_alive(backend.front())) << "the backend outlived the app\n" << out;
  EXPECT_TRUE(app.socket_files().empty());
  EXPECT_FALSE(fs::exists(app.data_dir() / "backend.json"));
}
