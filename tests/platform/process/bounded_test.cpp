// Bounded child runs: time-outs, draining, and the process group killed on every way out.
#include "platform/process/bounded.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "logging/log.h"
#include "platform/process/exit_wait.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::process::Command;
using platform::process::Stdio;
using platform::process::bounded::BoundedOutcome;
using platform::process::bounded::Completed;
using platform::process::bounded::Options;
using platform::process::bounded::run_bounded;
using platform::process::bounded::TimedOut;
using Clock = std::chrono::steady_clock;

// The last argument becomes the script's $0. Both outputs are piped, so the outcome can carry what
// the script wrote.
Command sh_captured(const std::string& script) {
  Command c("/bin/sh");
  c.arg("-c").arg(script).arg("sh");
  c.set_stdout(Stdio::piped()).set_stderr(Stdio::piped());
  return c;
}

// The state letter of /proc/<pid>/stat and its process group, or nothing when gone.
struct ProcInfo {
  char state;
  long pgrp;
};
std::optional<ProcInfo> proc_info(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The program name stands in parentheses and may itself hold spaces or a ')', so the fields are
  // counted from the last one. From "123 (sh) S 1 123", skipping ") " leaves "S 1 123": state S,
  // parent 1, group 123.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 2));
  ProcInfo info{};
  long ppid = 0;
  rest >> info.state >> ppid >> info.pgrp;
  return info;
}

// A killed process stays a zombie until its parent reaps it, which for an orphan is out of this
// test's hands, so Z and X count as not running.
bool running(long pid) {
  auto info = proc_info(pid);
  return info && info->state != 'Z' && info->state != 'X';
}

// Processes of the group that are still running (zombies do not count).
std::set<long> living_members(long pgid) {
  std::set<long> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Entries such as "self" or "meminfo" give 0, and a name with anything after its digits is
    // passed over too.
    if (pid <= 0 || *end != '\0') continue;
    // A process may end between the directory read and this one; it then yields nothing and is
    // left out.
    auto info = proc_info(pid);
    if (info && info->pgrp == pgid && info->state != 'Z' && info->state != 'X') out.insert(pid);
  }
  ::closedir(d);
  return out;
}

// Waits a little for processes killed by the run to be gone (an orphan is reaped by
// init, not by us).
bool gone_soon(const std::function<bool()>& still_there) {
  // At most 100 rounds of 20 ms, about 2 s. The question is put once more after the last sleep, so
  // an end during that sleep still counts.
  for (int i = 0; i < 100 && still_there(); ++i) std::this_thread::sleep_for(20ms);
  return !still_there();
}

// Waits up to about 5 s for a complete line and gives -1 if none comes. The final newline marks
// the number as whole: "4711\n" gives 4711, while a bare "47" is read again.
long read_pid_file(const fs::path& p) {
  for (int i = 0; i < 250; ++i) {
    std::string text = testsupport::read_file(p);
    if (!text.empty() && text.back() == '\n') return std::stol(text);
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

// Blocks until the child has exited, without reaping it.
void wait_until_exited(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child as a zombie, so the runner can still collect its status. An
  // interrupted call is repeated; any other error ends the loop.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
}

int thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The label is 8 characters long, and stol skips the tab after it.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(RunBounded, ChildThatExitedBeforeTheFirstQueryCompletesWithoutSleeping) {
  // With a poll interval far beyond the test's bound, any sleep would show.
  for (auto limit : {Clock::duration(10s), Clock::duration::zero()}) {
    Options options;
    options.poll_interval = 60s;
    // The hook runs after the start and before the runner's first query, so holding it until the
    // exit makes the order certain.
    options.on_spawned = wait_until_exited;
    auto start = Clock::now();
    auto outcome = run_bounded(sh_captured("echo hi; echo err >&2; exit 7"), limit, options);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    auto* done = std::get_if<Completed>(&*outcome);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->status.code(), 7);
    EXPECT_EQ(done->stdout_bytes, "hi\n");
    EXPECT_EQ(done->stderr_bytes, "err\n");
    EXPECT_LT(Clock::now() - start, 10s);
  }
}

TEST(RunBounded, ReturnsAsSoonAsTheChildExitsNotAtTheNextPoll) {
  // A poll interval far beyond the test's bound: the run must end with the child, not
  // with the interval.
  Options options;
  // The child needs about 0.3 s. Waiting out one interval would take 30 s and miss the 15 s bound
  // below.
  options.poll_interval = 30s;
  auto start = Clock::now();
  auto outcome = run_bounded(sh_captured("sleep 0.3; echo done"), 60s, options);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  auto* done = std::get_if<Completed>(&*outcome);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->stdout_bytes, "done\n");
  EXPECT_LT(Clock::now() - start, 15s);
}

TEST(RunBounded, AnExceptionAfterTheStartLeavesNoProcessOfTheGroup) {
  testsupport::TempDir dir("kvb");
  auto pid_file = dir / "grandchild.pid";
  Command cmd("/bin/sh");  // the pid file is the script's $0
  // The rename makes the pid file appear complete or not at all. With exec the shell itself
  // becomes the second sleep, so the group holds two processes that would outlive the test by far
  // if not killed.
  cmd.arg("-c").arg("sleep 30 & echo $! > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 30").arg(pid_file.string());
  cmd.set_stdout(Stdio::piped()).set_stderr(Stdio::piped());
  pid_t child = -1;
  long grandchild = -1;
  Options options;
  // The throw comes after the grandchild's pid has been read, so both processes surely exist when
  // the exception passes through run_bounded. The pids are kept outside, as no outcome is
  // returned.
  options.on_spawned = [&](pid_t pid) {
    child = pid;
    grandchild = read_pid_file(pid_file);
    throw std::runtime_error("injected");
  };
  EXPECT_THROW((void)run_bounded(std::move(cmd), 60s, options), std::runtime_error);
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);
  // The child leads its own group, so its pid serves as the group id here.
  const bool group_gone = gone_soon([&] { return !living_members(child).empty(); });
  // The child has been reaped: it is no child of ours any more.
  const bool reaped = ::waitpid(child, nullptr, WNOHANG) < 0 && errno == ECHILD;
  // The results are stored first and checked after this clean-up, so a failing run leaves no
  // sleepers behind.
  if (!group_gone || !reaped) {
    ::killpg(child, SIGKILL);
    (void)::waitpid(child, nullptr, 0);
  }
  EXPECT_TRUE(group_gone);
  EXPECT_TRUE(reaped);
  EXPECT_FALSE(running(grandchild));
}

TEST(ExitWatch, EndsWhenTheChildExitsOrAtTheTimeOutWithOrWithoutAPidfd) {
  for (bool with_pidfd : {true, false}) {
    SCOPED_TRACE(with_pidfd ? "pidfd" : "fallback");
    // The shell blocks in read until its standard input closes, so the test decides when it may
    // end.
    auto child = platform::process::spawn(Command("/bin/sh").arg("-c").arg("read line; sleep 0.2").set_stdin(Stdio::piped()));
    ASSERT_TRUE(child);
    auto watch = with_pidfd ? platform::process::ExitWatch(child->id())
                            : platform::process::ExitWatch::without_pidfd(child->id());
    if (with_pidfd) {
      EXPECT_TRUE(watch.has_pidfd());
    }
    // Still running: the wait takes the whole time-out.
    auto start = Clock::now();
    // A wait that returned early for a living child would miss the lower bound that follows.
    // has_exited then confirms that the time-out, not an exit, ended it.
    watch.wait(100ms);
    EXPECT_GE(Clock::now() - start, 100ms);
    auto exited = child->has_exited();
    ASSERT_TRUE(exited);
    EXPECT_FALSE(*exited);
    // Released: the wait ends with the child, long before its time-out.
    child->take_stdin();
    // The pipe end taken above is dropped at once, so read meets the end of input and the shell
    // exits 0.2 s later. That delay lets the wait begin while the child is most likely still
    // alive.
    start = Clock::now();
    watch.wait(30s);
    EXPECT_LT(Clock::now() - start, 15s);
    exited = child->has_exited();
    ASSERT_TRUE(exited);
    EXPECT_TRUE(*exited);
    // Nothing was reaped; an exited child ends the wait at once.
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    // By now the child has been reaped, and its pid no longer names a child of ours. Both kinds of
    // watch must take that as an end too, not sleep for 30 s.
    start = Clock::now();
    watch.wait(30s);
    EXPECT_LT(Clock::now() - start, 15s);
  }
}

TEST(RunBounded, LimitZeroTimesOutARunningChild) {
  auto start = Clock::now();
  // exec makes the sleep the child itself. Returning within 5 s shows that it was killed, not
  // waited for.
  auto outcome = run_bounded(sh_captured("exec sleep 30"), 0s);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<TimedOut>(*outcome));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(RunBounded, TimeOutKeepsOnlyStandardError) {
  // The limit of 1 s leaves the shell time to write both lines before it turns into the sleep.
  auto outcome = run_bounded(sh_captured("echo out; echo err >&2; exec sleep 30"), 1s);
  ASSERT_TRUE(outcome);
  auto* timed_out = std::get_if<TimedOut>(&*outcome);
  ASSERT_NE(timed_out, nullptr);
  EXPECT_EQ(timed_out->stderr_bytes, "err\n");
}

TEST(RunBounded, MoreThanAMebibyteOnBothPipesCompletes) {
  // Both amounts far exceed what a pipe holds, so the child would block for good unless both pipes
  // are drained while it runs. The writers run side by side: reading one pipe to its end before
  // the other would not do.
  auto outcome = run_bounded(
      sh_captured("(yes out | head -c 2000000) & (yes err | head -c 1500000 >&2); wait"), 60s);
  ASSERT_TRUE(outcome);
  auto* done = std::get_if<Completed>(&*outcome);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->status.success());
  // These sizes must hold before the substr calls: size() - 8 would wrap around on shorter output.
  // 2000000 is 500000 whole lines of 4 bytes, so the tail is two complete lines.
  ASSERT_EQ(done->stdout_bytes.size(), 2000000u);
  ASSERT_EQ(done->stderr_bytes.size(), 1500000u);
  EXPECT_EQ(done->stdout_bytes.substr(done->stdout_bytes.size() - 8), "out\nout\n");
  EXPECT_EQ(done->stderr_bytes.substr(0, 8), "err\nerr\n");
}

TEST(RunBounded, BackgroundGrandchildInTheGroupDiesWithItAndNoCollectWait) {
  logging::testing::Capture cap;
  auto start = Clock::now();
  // The grandchild holds both pipes open; only the group kill closes them.
  auto outcome = run_bounded(sh_captured("sleep 30 & echo $!"), 60s);
  auto elapsed = Clock::now() - start;
  ASSERT_TRUE(outcome);
  auto* done = std::get_if<Completed>(&*outcome);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->status.success());
  // The bound lies below the default collect wait of 2 s, so waiting out even one reader would
  // show. A reader given up on would also log a warning, hence the count of zero.
  EXPECT_LT(elapsed, 1500ms);
  EXPECT_EQ(cap.count(logging::Level::Warn), 0u);
  // The shell printed the background job's pid, which is the whole captured output.
  long grandchild = std::stol(done->stdout_bytes);
  EXPECT_TRUE(gone_soon([&] { return running(grandchild); }));
}

TEST(RunBounded, GrandchildIgnoringSigtermIsKilledWithTheWholeGroupAtTheTimeOut) {
  testsupport::TempDir dir("kvb");
  auto pid_file = dir / "grandchild.pid";
  // The child and its grandchild ignore SIGTERM; the child reports its own pid (the
  // group id) once the grandchild is up.
  std::string script =
      "trap '' TERM\n"
      "sh -c 'trap \"\" TERM; echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 30' sh \"$0\" &\n"
      "while [ ! -s \"$0\" ]; do sleep 0.01; done\n"
      "echo \"group $$\" >&2\n"
      "while :; do sleep 1; done\n";
  // An ignored signal stays ignored across exec, so the final sleep ignores SIGTERM as well and
  // SIGKILL is needed. The inner shell's $$ is still the pid of that sleep.
  Command cmd("/bin/sh");  // the pid file is the script's $0
  cmd.arg("-c").arg(script).arg(pid_file.string());
  cmd.set_stdout(Stdio::piped()).set_stderr(Stdio::piped());

  auto outcome = run_bounded(std::move(cmd), 2s);
  ASSERT_TRUE(outcome);
  auto* timed_out = std::get_if<TimedOut>(&*outcome);
  ASSERT_NE(timed_out, nullptr);
  long pgid = 0;
  // The group id travels over standard error because that is what a timed-out run hands back. If
  // the 2 s were too short for the script to get this far, the match fails and the text is shown.
  ASSERT_EQ(std::sscanf(timed_out->stderr_bytes.c_str(), "group %ld", &pgid), 1) << timed_out->stderr_bytes;
  long grandchild = read_pid_file(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(proc_info(grandchild) ? proc_info(grandchild)->pgrp : pgid, pgid);
  // The kill reaches the grandchild as an orphan or soon to be one, so its end is awaited, not
  // expected at once.
  EXPECT_TRUE(gone_soon([&] { return !living_members(pgid).empty(); }));
  EXPECT_FALSE(running(grandchild));
}

TEST(RunBounded, SlowSetsidGrandchildHoldingThePipesMakesEachCollectWait) {
  EXPECT_EQ(platform::process::bounded::COLLECT_WAIT, 2s);
  testsupport::TempDir dir("kvb");
  auto pid_file = dir / "escaped.pid";
  logging::testing::Capture cap;
  Options options;
  // Each of the two readers is waited for in turn, so 1 s apiece gives the lower bound of 2 s
  // checked below.
  options.collect_wait = 1s;  // the default is 2s; kept short here
  // setsid moves the grandchild to a session and group of its own, out of reach of the group kill,
  // with both pipes still open. The loop holds the child back until the pid file exists, so the
  // escape is complete before the child exits and its group is killed.
  Command cmd("/bin/sh");
  cmd.arg("-c")
      .arg("setsid sh -c 'echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 20' \"$0\" &\n"
           "while [ ! -s \"$0\" ]; do sleep 0.01; done\n"
           "echo arrived; echo arrived too >&2")
      .arg(pid_file.string());
  cmd.set_stdout(Stdio::piped()).set_stderr(Stdio::piped());
  auto start = Clock::now();
  auto outcome = run_bounded(std::move(cmd), 60s, options);
  auto elapsed = Clock::now() - start;
  // After setsid the pid is also a group id. The process is killed before the first assertion,
  // which could leave the test early; the check keeps the -1 of a missing file away from killpg.
  long escaped = read_pid_file(pid_file);
  if (escaped > 0) ::killpg(static_cast<pid_t>(escaped), SIGKILL);

  ASSERT_TRUE(outcome);
  auto* done = std::get_if<Completed>(&*outcome);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->stdout_bytes, "arrived\n");
  EXPECT_EQ(done->stderr_bytes, "arrived too\n");
  EXPECT_GE(elapsed, 2s);
  for (const char* label : {"stdout", "stderr"}) {
    EXPECT_TRUE(cap.contains(logging::Level::Warn,
                             std::string("A child's ") + label +
                                 " reader did not finish within 1s; something that inherited the pipe is still "
                                 "holding it open. Returning what arrived."))
        << label;
  }
  // The warnings must carry the runner's own log target, whichever reader they are about.
  for (const auto& r : cap.records()) {
    if (r.level == logging::Level::Warn) {
      EXPECT_EQ(r.target, "korvane_desktop::platform::process::bounded");
    }
  }
}

TEST(RunBounded, MissingProgramReturnsTheStartErrorAndStartsNoThread) {
  // The spawner thread comes once per process, with the first run.
  ASSERT_TRUE(run_bounded(Command("/bin/true"), 10s));
  // Counted after the warm-up run, so the spawner thread is already included and cannot pass for a
  // reader.
  int threads = thread_count();
  Command cmd("/nonexistent/kv-child");
  // Both streams are piped, so a runner that started its readers before knowing whether the
  // program had started would raise the count.
  cmd.set_stdout(Stdio::piped()).set_stderr(Stdio::piped());
  auto outcome = run_bounded(std::move(cmd), 10s);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(platform::process::is_not_found(outcome.error()));
  // (Readers of earlier runs in this process may end meanwhile, never start.)
  EXPECT_LE(thread_count(), threads);
}

TEST(RunBounded, UncapturedStreamsYieldNothing) {
  Command cmd("/bin/sh");
  cmd.arg("-c").arg("echo to-null; exit 0");
  // With no pipe there is nothing to read: both results are empty strings, and the run still
  // completes normally.
  cmd.set_stdout(Stdio::null()).set_stderr(Stdio::null());
  auto outcome = run_bounded(std::move(cmd), 10s);
  ASSERT_TRUE(outcome);
  auto* done = std::get_if<Completed>(&*outcome);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->status.success());
  EXPECT_EQ(done->stdout_bytes, "");
  EXPECT_EQ(done->stderr_bytes, "");
}

TEST(RunBounded, ChildKilledBySignalIsCompletedWithThatStatus) {
  // $$ is the shell itself, so the child dies by its own signal, well within the limit. That is a
  // completed run whose status holds signal 9, and what was written before the kill is kept.
  auto outcome = run_bounded(sh_captured("echo bye >&2; kill -9 $$"), 10s);
  ASSERT_TRUE(outcome);
  auto* done = std::get_if<Completed>(&*outcome);
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status.signal(), SIGKILL);
  EXPECT_EQ(done->stderr_bytes, "bye\n");
}

}  // namespace
