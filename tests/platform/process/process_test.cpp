// The spawn options of the child-process runner, the Python child command and the
// tail for log lines.
#include "platform/process/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::process::Command;
using platform::process::Group;
using platform::process::Stdio;

// Runs a shell script with captured output and no time limit.
platform::process::Output sh(Command command) {
  command.set_stdout(Stdio::piped()).set_stderr(Stdio::piped());
  auto child = platform::process::spawn(command);
  EXPECT_TRUE(child) << (child ? "" : child.error().chain());
  if (!child) return {};
  auto out = platform::process::wait_with_output(std::move(*child));
  EXPECT_TRUE(out) << (out ? "" : out.error().chain());
  return out ? *out : platform::process::Output{};
}

Command sh_command(const std::string& script) {
  Command c("/bin/sh");
  c.arg("-c").arg(script).arg("sh");
  return c;
}

// Reads one "Name:\tvalue" line of /proc/<pid>/status out of a text.
std::string status_field(const std::string& status, const std::string& name) {
  auto pos = status.find(name + ":\t");
  if (pos == std::string::npos) return {};
  auto end = status.find('\n', pos);
  return status.substr(pos + name.size() + 2, end - pos - name.size() - 2);
}

// Blocks SIGTERM in this thread and ignores SIGPIPE and SIGINT while alive, as the
// application does; restores everything at the end.
class AppLikeSignals {
 public:
  AppLikeSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, &old_mask_);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe_);
    sigaction(SIGINT, &ign, &old_int_);
  }
  ~AppLikeSignals() {
    sigaction(SIGPIPE, &old_pipe_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

 private:
  sigset_t old_mask_;
  struct sigaction old_pipe_ {}, old_int_ {};
};

// The spawn options hold for both ways a child starts: posix_spawn, and the spawner
// thread's fork for a child that dies with the application.
template <class Body>
void for_both_spawns(Body&& body) {
  for (const bool dies : {false, true}) {
    SCOPED_TRACE(dies ? "a child that dies with the application" : "posix_spawn");
    body(dies);
  }
}

TEST(ProcessSpawn, ChildSeesOnlyStdFdsEmptyMaskAndDefaultDispositions) {
  AppLikeSignals signals;
  // A descriptor this process holds open without close-on-exec: the child must not see it.
  int leaked = ::dup(2);
  ASSERT_GE(leaked, 3);
  for_both_spawns([](bool dies) {
    // The shell lists its own descriptors through another process, so that the listing
    // tool's own descriptors do not show up. The signal state is read by the shell's own
    // process after an exec: a shell that waits for a child blocks signals meanwhile, so
    // its status read from outside would say nothing about what the child started with.
    auto out = sh(sh_command("ls /proc/$$/fd; exec cat /proc/self/status").die_with_app(dies));
    ASSERT_TRUE(out.status.success()) << out.stderr_bytes;
    auto fd_end = out.stdout_bytes.find("Name:");
    ASSERT_NE(fd_end, std::string::npos);
    EXPECT_EQ(out.stdout_bytes.substr(0, fd_end), "0\n1\n2\n");
    std::string status = out.stdout_bytes.substr(fd_end);
    EXPECT_EQ(status_field(status, "SigBlk"), "0000000000000000");
    EXPECT_EQ(status_field(status, "SigIgn"), "0000000000000000");
  });
  ::close(leaked);
}

TEST(ProcessSpawn, StdinIsNullByDefault) {
  for_both_spawns([](bool dies) {
    auto out = sh(sh_command("readlink /proc/$$/fd/0; cat").die_with_app(dies));
    EXPECT_TRUE(out.status.success());
    EXPECT_EQ(out.stdout_bytes, "/dev/null\n");
  });
}

TEST(ProcessSpawn, StreamsToNullOrAGivenFd) {
  for_both_spawns([](bool dies) {
    testsupport::TempDir dir("kvp");
    int log = ::open((dir / "log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(log, 0);
    Command c = sh_command("echo out; echo err >&2");
    c.set_stdout(Stdio::from_fd(log)).set_stderr(Stdio::from_fd(log)).die_with_app(dies);
    auto child = platform::process::spawn(c);
    ASSERT_TRUE(child);
    auto status = child->wait();
    ::close(log);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    EXPECT_EQ(testsupport::read_file(dir / "log"), "out\nerr\n");

    Command quiet = sh_command("echo out; echo err >&2; exit 3");
    quiet.set_stdout(Stdio::null()).set_stderr(Stdio::null()).die_with_app(dies);
    auto q = platform::process::spawn(quiet);
    ASSERT_TRUE(q);
    auto qs = q->wait();
    ASSERT_TRUE(qs);
    EXPECT_EQ(qs->code(), 3);
    EXPECT_EQ(qs->to_string(), "exit status: 3");
  });
}

TEST(ProcessSpawn, EnvironmentChangesAndWorkingDirectory) {
  testsupport::ScopedEnv keep("KV_TEST_KEEP", "kept");
  testsupport::ScopedEnv drop("KV_TEST_DROP", "dropped");
  testsupport::TempDir dir("kvp");
  for_both_spawns([&](bool dies) {
    Command c = sh_command(
        "echo \"keep=${KV_TEST_KEEP-unset} drop=${KV_TEST_DROP-unset} set=${KV_TEST_SET-unset}\"; pwd -P");
    c.env_remove("KV_TEST_DROP").env("KV_TEST_SET", "first").env("KV_TEST_SET", "second").current_dir(dir.path());
    auto out = sh(c.die_with_app(dies));
    EXPECT_EQ(out.stdout_bytes, "keep=kept drop=unset set=second\n" + fs::canonical(dir.path()).string() + "\n");
  });
}

TEST(ProcessSpawn, ProcessGroupAndSession) {
  struct Case {
    Group group;
    bool own_group;
    bool own_session;
  };
  for_both_spawns([](bool dies) {
    for (auto c :
         {Case{Group::Inherit, false, false}, Case{Group::Own, true, false}, Case{Group::NewSession, true, true}}) {
      Command cmd = sh_command("ps -o pid=,pgid=,sid= -p $$");
      cmd.group(c.group).die_with_app(dies);
      auto out = sh(cmd);
      int pid = 0, pgid = 0, sid = 0;
      ASSERT_EQ(std::sscanf(out.stdout_bytes.c_str(), "%d %d %d", &pid, &pgid, &sid), 3) << out.stdout_bytes;
      EXPECT_EQ(pid == pgid, c.own_group);
      EXPECT_EQ(pgid == ::getpgrp(), !c.own_group);
      EXPECT_EQ(pid == sid, c.own_session);
    }
  });
}

TEST(ProcessSpawn, MissingProgramIsNotFound) {
  for_both_spawns([](bool dies) {
    for (const char* program : {"/nonexistent/kv-python3", "kv-no-such-program-on-path"}) {
      auto child = platform::process::spawn(Command(program).die_with_app(dies));
      ASSERT_FALSE(child) << program;
      EXPECT_TRUE(platform::process::is_not_found(child.error())) << child.error().chain();
      EXPECT_EQ(child.error().message(), "No such file or directory (os error 2)");
    }
    // Other start errors are not "not found".
    testsupport::TempDir dir("kvp");
    testsupport::write_file(dir / "not-executable", "#!/bin/sh\n");
    auto denied = platform::process::spawn(Command(dir / "not-executable").die_with_app(dies));
    ASSERT_FALSE(denied);
    EXPECT_FALSE(platform::process::is_not_found(denied.error()));
  });
}

// A child that dies with the application outlives the thread that asked for it (the
// kernel ties the death signal to the forking thread, here the spawner, which stays),
// and dies when the process that started it is killed.
TEST(ProcessSpawn, AChildThatDiesWithTheAppOutlivesItsThreadButNotTheApp) {
  testsupport::TempDir dir("kvp");
  std::optional<platform::process::Child> child;
  pid_t asker = 0;
  std::thread([&] {
    asker = ::gettid();
    auto spawned = platform::process::spawn(sh_command("exec sleep 300").die_with_app());
    if (spawned) child.emplace(std::move(*spawned));
  }).join();
  ASSERT_TRUE(child);
  // The kernel sends the death signal while it releases the forking thread: once the
  // thread is gone from /proc, a signal it caused has been sent.
  const auto released = std::chrono::steady_clock::now() + 10s;
  while (fs::exists("/proc/self/task/" + std::to_string(asker)) && std::chrono::steady_clock::now() < released)
    std::this_thread::sleep_for(1ms);
  child->signal(SIGTERM);
  auto ended = child->wait();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->signal(), SIGTERM) << "the child died with the thread that asked for it: " << ended->to_string();

  // A process of its own starts one (through the bounded runner) and is killed.
  const fs::path pid_file = dir / "child";
  auto killed = testsupport::run_process({(testsupport::helper_dir() / "dying_child").string(), pid_file.string()},
                                         testsupport::ProcessOptions{});
  EXPECT_EQ(killed.term_signal, SIGKILL) << killed.out << killed.err;
  const std::string text = testsupport::read_file(pid_file);
  ASSERT_FALSE(text.empty()) << killed.out << killed.err;
  const pid_t orphan = static_cast<pid_t>(std::stol(text));
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!testsupport::process_ended(orphan) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(testsupport::process_ended(orphan)) << "the child of the killed process runs on";
  if (!testsupport::process_ended(orphan)) ::kill(orphan, SIGKILL);
}

TEST(ProcessSpawn, ExitStatusTexts) {
  auto child = platform::process::spawn(sh_command("kill -9 $$"));
  ASSERT_TRUE(child);
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_EQ(status->code(), std::nullopt);
  EXPECT_EQ(status->to_string(), "signal: 9 (SIGKILL)");
  // Once reaped, the child is never signalled again (its pid may be someone else's).
  EXPECT_TRUE(child->reaped());
  EXPECT_FALSE(child->wait());
}

TEST(ProcessSpawn, WaitWithOutputDrainsBothLargeStreams) {
  auto out = sh(sh_command("(yes out | head -c 1500000) & (yes err | head -c 1200000 >&2); wait"));
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.stdout_bytes.size(), 1500000u);
  EXPECT_EQ(out.stderr_bytes.size(), 1200000u);
  EXPECT_EQ(out.stdout_bytes.substr(0, 8), "out\nout\n");
  EXPECT_EQ(out.stderr_bytes.substr(0, 8), "err\nerr\n");
}

// --- Python children ---------------------------------------------------------------

TEST(PythonCommand, EnvironmentArgumentsAndWorkingDirectory) {
  testsupport::TempDir dir("kvp");
  // A stand-in interpreter that reports what it was given.
  testsupport::write_file(dir / "python3",
                          "#!/bin/sh\n"
                          "echo \"args=$*\"\n"
                          "echo \"cwd=$(pwd -P)\"\n"
                          "echo \"stdin=$(readlink /proc/$$/fd/0)\"\n"
                          "env | grep -E '^PYTHON(NOUSERSITE|PATH|HOME|STARTUP|UNBUFFERED)=' | sort\n"
                          "echo oops >&2\n");
  ::chmod((dir / "python3").c_str(), 0755);
  testsupport::ScopedEnv path("PYTHONPATH", "/somewhere");
  testsupport::ScopedEnv home("PYTHONHOME", "/elsewhere");
  testsupport::ScopedEnv startup("PYTHONSTARTUP", "/x.py");
  testsupport::ScopedEnv user_site("PYTHONNOUSERSITE", "0");
  testsupport::ScopedEnv unbuffered("PYTHONUNBUFFERED", "1");

  auto out = platform::process::run_python_capture_bounded(dir / "python3", {"-c", "print(1)"}, 10s);
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->stdout_bytes,
            "args=-c print(1)\ncwd=/\nstdin=/dev/null\nPYTHONNOUSERSITE=1\nPYTHONUNBUFFERED=1\n");
  EXPECT_EQ(out->stderr_bytes, "oops\n");
}

TEST(PythonCommand, RelativeInterpreterPathIsMadeAbsolute) {
  auto cmd = platform::process::python_command("venv/bin/python3", {"-V"});
  EXPECT_TRUE(cmd.program().is_absolute());
  EXPECT_EQ(cmd.program(), fs::current_path() / "venv/bin/python3");
  EXPECT_EQ(platform::process::python_command("python3", {}).program(), "python3");
  EXPECT_EQ(cmd.dir(), fs::path("/"));
  using Change = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(cmd.env_changes(), (std::vector<Change>{{"PYTHONNOUSERSITE", "1"},
                                                   {"PYTHONPATH", std::nullopt},
                                                   {"PYTHONHOME", std::nullopt},
                                                   {"PYTHONSTARTUP", std::nullopt}}));
}

TEST(PythonCommand, TimeOutBecomesAnErrorWithThePartialStderr) {
  testsupport::TempDir dir("kvp");
  struct Case {
    const char* script;
    const char* message;
  };
  const Case cases[] = {
      {"#!/bin/sh\necho partial output\nexec sleep 30\n", "timed out after 1s; partial stderr: "},
      {"#!/bin/sh\necho '  half a line  ' >&2\nexec sleep 30\n", "timed out after 1s; partial stderr: half a line"},
  };
  for (const auto& c : cases) {
    testsupport::write_file(dir / "python3", c.script);
    ::chmod((dir / "python3").c_str(), 0755);
    auto start = std::chrono::steady_clock::now();
    auto out = platform::process::run_python_capture_bounded(dir / "python3", {"-c", "pass"}, 1s);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().chain(), c.message);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  EXPECT_EQ(platform::process::timed_out_text(60s, ""), "timed out after 60s; partial stderr: ");
}

TEST(PythonCommand, MissingInterpreterKeepsTheStartError) {
  auto out = platform::process::run_python_capture_bounded("/nonexistent/bin/python3", {"-c", "pass"}, 10s);
  ASSERT_FALSE(out);
  EXPECT_TRUE(platform::process::is_not_found(out.error()));
}

// --- tail_for_log ------------------------------------------------------------------

TEST(TailForLog, Table) {
  const std::string a4096(4096, 'a');
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"surrounding spaces and a final line feed", "  some error\nsecond line \n", "some error\nsecond line"},
      {"unicode white space", "\xe2\x80\x83text\xc2\xa0", "text"},
      {"exactly 4096 bytes after trimming", "\n" + a4096 + "  ", a4096},
      {"4097 bytes", "b" + a4096, "...(truncated to last 4096 bytes)\n" + a4096},
      // The cut at 4096 bytes from the end falls on the second byte of the euro sign:
      // the character is left out whole.
      {"a multi-byte character on the cut", "x" + euro + std::string(4094, 'c'),
       "...(truncated to last 4096 bytes)\n" + std::string(4094, 'c')},
      {"a multi-byte character right at the cut", "xy" + euro + std::string(4093, 'c'),
       "...(truncated to last 4096 bytes)\n" + euro + std::string(4093, 'c')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::process::tail_for_log(c.text), c.expected) << c.name;
  }
}

}  // namespace
