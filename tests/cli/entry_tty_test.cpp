// The entry point's role choice with real terminals: the executable run with some of its
// standard streams on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "support/test_support.h"

extern char** environ;

namespace {

// Spawn attributes that give the child default signal dispositions and an empty mask,
// whatever this test process has set.
struct DefaultSignals {
  posix_spawnattr_t attr;
  DefaultSignals() {
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~DefaultSignals() { posix_spawnattr_destroy(&attr); }
};

struct TtyRun {
  int status = -1;
  std::string tty;  // what was written to the terminal
  std::string out;  // standard output when it is not the terminal
};

// Runs argv with the chosen standard streams on a fresh pseudo-terminal (in raw mode, so
// the bytes arrive as written). Standard input off the terminal is /dev/null, standard
// output a pipe, standard error /dev/null.
TtyRun run_with_tty(const std::vector<std::string>& argv, bool in_tty, bool out_tty, bool err_tty) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ADD_FAILURE() << "no pty";
  char name[128];
  ::ptsname_r(master, name, sizeof name);
  int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios tio{};
  ::tcgetattr(slave, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(slave, TCSANOW, &tio);
  int out_pipe[2];
  ::pipe2(out_pipe, O_CLOEXEC);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_tty) posix_spawn_file_actions_adddup2(&fa, slave, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_tty ? slave : out_pipe[1], 1);
  if (err_tty) posix_spawn_file_actions_adddup2(&fa, slave, 2);
  else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  DefaultSignals sig;
  // A temporary home, so that neither the client nor the app role reads or reaches
  // anything of the real one.
  testsupport::TempDir home("kvt");
  testsupport::ScopedEnv home_env("HOME", home.path().string());
  testsupport::ScopedEnv xdg_env("XDG_DATA_HOME", std::nullopt);
  int rc = ::posix_spawn(&pid, args[0], &fa, &sig.attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(slave);
  ::close(out_pipe[1]);
  TtyRun run;
  if (rc != 0) {
    ADD_FAILURE() << "spawn failed";
    ::close(master);
    ::close(out_pipe[0]);
    return run;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int fds[2] = {master, out_pipe[0]};
  std::string* sinks[2] = {&run.tty, &run.out};
  while ((fds[0] >= 0 || fds[1] >= 0) && std::chrono::steady_clock::now() < deadline) {
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (::poll(p, 2, 200) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || !p[i].revents) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        // EOF on the pipe; EIO on the master once every terminal descriptor is closed.
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  if (fds[0] >= 0 || fds[1] >= 0) {
    ADD_FAILURE() << "timed out";
    ::kill(pid, SIGKILL);
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return run;
}

std::string exe() { return testsupport::desktop_exe().string(); }

TEST(EntryTty, BareStartInTerminalPrintsTheHelp) {
  TtyRun r = run_with_tty({exe()}, true, true, true);
  EXPECT_EQ(r.status, 0);
  // Built again, it is the same text as --help's.
  EXPECT_EQ(r.tty, cli::help_text());
  testsupport::ProcessResult help = testsupport::run_process({exe(), "--help"});
  EXPECT_EQ(r.tty, help.out);
}

TEST(EntryTty, OnlyStderrOnATerminalCountsAsInteractive) {
  TtyRun r = run_with_tty({exe()}, false, false, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, cli::help_text());
  EXPECT_EQ(r.tty, "");
}

TEST(EntryTty, UsageErrorsAreTwoWithAndWithoutATerminal) {
  EXPECT_EQ(run_with_tty({exe(), "--bogus"}, true, true, true).status, 2);
  EXPECT_EQ(run_with_tty({exe(), "--bogus"}, false, false, false).status, 2);
}

TEST(EntryTty, EmptyArgumentVector) {
  std::string helper = (testsupport::helper_dir() / "exec_empty_argv").string();
  // In a terminal: the help, status 0.
  TtyRun in_tty = run_with_tty({helper, exe()}, true, true, true);
  EXPECT_EQ(in_tty.status, 0);
  EXPECT_EQ(in_tty.tty, cli::help_text());
  // Without one the app role starts (tested end to end in tests/lib).
}

TEST(EntryTty, ASubcommandInATerminalRunsTheClient) {
  // Nothing runs in the temporary home: the client's not-running answer.
  TtyRun r = run_with_tty({exe(), "quit"}, true, true, true);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.tty.find("Korvane Vantor is not running."), std::string::npos) << r.tty;
  EXPECT_NE(r.tty.find("Start it by launching the app, or run: korvane-desktop open"), std::string::npos) << r.tty;
}

TEST(EntryTty, HelpToAClosedPipeStillSucceeds) {
  // Standard output's reader is gone before the help is written: the write fails, the
  // status stays 0 and SIGPIPE does not end the process.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ::grantpt(master);
  ::unlockpt(master);
  char name[128];
  ::ptsname_r(master, name, sizeof name);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, name, O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::string path = exe();
  char* args[] = {path.data(), nullptr};
  pid_t pid = -1;
  DefaultSignals sig;
  testsupport::TempDir home("kvt");
  testsupport::ScopedEnv home_env("HOME", home.path().string());
  testsupport::ScopedEnv xdg_env("XDG_DATA_HOME", std::nullopt);
  ASSERT_EQ(::posix_spawn(&pid, path.c_str(), &fa, &sig.attr, args, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(wstatus)) << "signal " << (WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

}  // namespace
