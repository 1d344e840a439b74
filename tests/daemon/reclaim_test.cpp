// Recognising a backend of ours left behind, and stopping it only while it is proven
// ours. The backends here are a stand-in module run by the system's Python (cheap to
// start): `python3 -m korvane_vantor <dir>`, which writes its pid (and its child's) and
// sleeps; `setsid -f` leaves it without its parent, as a killed application would.
#include "daemon/reclaim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc/facts.h"
#include "platform/process/process.h"
#include "support/test_support.h"
#include "support/test_world.h"

namespace fs = std::filesystem;
namespace process = platform::process;
using korvane::daemon::Candidate;
using korvane::daemon::RecordedProcess;
using korvane::daemon::Standing;
using korvane::daemon::StopOutcome;
using std::chrono::milliseconds;

namespace {

const fs::path kPython = testworld::SYSTEM_PYTHON;

// The pids go to a temporary name that is then renamed, so start, which polls for the final name,
// cannot read a half-written line. SIGTERM is set to ignored before that, so once the file exists
// a test may signal at once. Without FAKE_CHILD the second number is 0.
const char* kModule = R"(import os, signal, subprocess, sys, time
out = sys.argv[1]
if os.environ.get("FAKE_IGNORE_TERM"):
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
child = subprocess.Popen(["sleep", "300"]) if os.environ.get("FAKE_CHILD") else None
with open(out + ".tmp", "w") as f:
    f.write(f"{os.getpid()} {child.pid if child else 0}")
os.rename(out + ".tmp", out)
time.sleep(300)
)";

using testsupport::wait_until;

// A stand-in backend and what it reported; killed with its group at the end.
struct Backend {
  pid_t pid = 0;
  pid_t child = 0;
  std::optional<process::Child> handle;  // when it is a child of this process
  ~Backend() {
    if (pid > 0) ::killpg(pid, SIGKILL);
    if (child > 0) ::kill(child, SIGKILL);
    if (handle) {
      ::kill(handle->id(), SIGKILL);
      (void)handle->wait();
    }
  }
};

class ReclaimTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_{"kvrc"};
  int started_ = 0;

  void SetUp() override {
    testsupport::write_file(dir_ / "mod/korvane_vantor/__main__.py", kModule);
    // Readable by everyone, its pid files writable: one stand-in runs as another user.
    fs::create_directory(dir_ / "out");
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(dir_ / "out", fs::perms::all);
  }

  // Starts one: orphaned (the default) or as this process's child leading its own group,
  // or in this process's group. `prefix` runs before the interpreter (e.g. setpriv).
  enum class Parent { Gone, ThisProcess, ThisProcessGroup };
  void start(Backend& backend, Parent parent, std::vector<std::pair<std::string, std::string>> env = {},
             std::vector<std::string> prefix = {}) {
    const fs::path out = dir_ / "out" / ("pid" + std::to_string(started_++));
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {kPython.string(), "-m", "korvane_vantor", out.string()});
    const bool orphan = parent == Parent::Gone;
    // For an orphan, setsid is the program and gets -f followed by the full argv. Otherwise the
    // first entry is the program and the rest are its arguments: with the setpriv prefix, setpriv
    // is run with --reuid=65534 and so on up to the pid file.
    process::Command command(orphan ? fs::path("/usr/bin/setsid") : fs::path(argv.front()));
    if (orphan) command.arg("-f");
    command.args(orphan ? argv : std::vector<std::string>(argv.begin() + 1, argv.end()))
        .env("PYTHONPATH", (dir_ / "mod").string())
        .current_dir(dir_.path())
        .group(parent == Parent::ThisProcessGroup ? process::Group::Inherit : process::Group::Own);
    for (auto& [k, v] : env) command.env(k, v);
    auto spawned = process::spawn(command);
    if (!spawned) throw std::runtime_error(spawned.error().chain());
    if (orphan) {
      (void)spawned->wait();
    } else {
      backend.handle.emplace(std::move(*spawned));
    }
    if (!wait_until([&] { return fs::exists(out); }, milliseconds(20000))) throw std::runtime_error("the stand-in never started");
    std::istringstream in(testsupport::read_file(out));
    in >> backend.pid >> backend.child;
    if (parent == Parent::ThisProcessGroup) backend.pid = 0;  // not to be killed as a group
  }
  static pid_t pid_of(const Backend& b) { return b.pid > 0 ? b.pid : b.handle->id(); }
  // Call it only while the process exists, because the facts are dereferenced.
  static std::uint64_t start_time_of(pid_t pid) { return platform::proc::process_facts(pid)->stat.start_time; }
};

TEST_F(ReclaimTest, OursWhateverItWasGivenAndLeftBehindOnlyWhenItsApplicationIsGone) {
  Backend orphan, child, in_our_group, other_user;
  start(orphan, Parent::Gone);
  start(child, Parent::ThisProcess);
  start(in_our_group, Parent::ThisProcessGroup);
  const bool as_other_user = ::geteuid() == 0 && fs::exists("/usr/bin/setpriv");
  if (as_other_user)
    start(other_user, Parent::ThisProcess, {},
          {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});

  process::Command sleeper("/bin/sleep");
  sleeper.arg("300");
  auto live_app = process::spawn(sleeper);
  ASSERT_TRUE(live_app);
  // An application is identified by pid and start time together, as a pid alone can be handed out
  // again.
  const RecordedProcess live{static_cast<std::uint32_t>(live_app->id()), start_time_of(live_app->id())};
  auto ended = process::spawn(process::Command("/bin/true"));
  ASSERT_TRUE(ended);
  // Taken before the wait, which reaps the process and leaves the pid without an owner.
  const pid_t gone_pid = ended->id();
  ASSERT_TRUE(ended->wait());
  const RecordedProcess gone_app{static_cast<std::uint32_t>(gone_pid), 1};
  // The live pid with a start time one higher looks like a pid reused by a stranger, so the
  // recorded application counts as gone.
  const RecordedProcess reused_pid{live.pid, live.start_time + 1};

  const pid_t o = orphan.pid;
  const auto o_start = start_time_of(o);
  const auto o_argv = platform::proc::process_facts(o)->argv;
  auto other_argv = o_argv;
  other_argv.back() += "x";

  struct Case {
    const char* what;
    Candidate candidate;
    fs::path python;
    Standing standing;
    // Compared only when AppRunning is expected.
    pid_t app_pid = 0;
  };
  // A candidate is pid, start time, application and command line. An empty field was not recorded
  // and does not count against the process, as the first and fourth rows show; a recorded start
  // time or command line that differs makes it NotOurs. With no application recorded, a living
  // parent can take its place, as in the row where this process is the parent.
  std::vector<Case> cases = {
      {"found on the port, its parent gone", {o, std::nullopt, std::nullopt, {}}, kPython, Standing::LeftBehind},
      {"recorded, its application gone", {o, o_start, gone_app, o_argv}, kPython, Standing::LeftBehind},
      {"recorded, a new process under its application's pid", {o, o_start, reused_pid, o_argv}, kPython,
       Standing::LeftBehind},
      {"recorded by an earlier version", {o, o_start, std::nullopt, {}}, kPython, Standing::LeftBehind},
      {"recorded, its application alive", {o, o_start, live, o_argv}, kPython, Standing::AppRunning,
       live_app->id()},
      {"this process is its parent", {pid_of(child), std::nullopt, std::nullopt, {}}, kPython, Standing::AppRunning,
       ::getpid()},
      {"recorded with another start time", {o, o_start + 1, gone_app, o_argv}, kPython, Standing::NotOurs},
      {"recorded with another command line", {o, o_start, gone_app, other_argv}, kPython, Standing::NotOurs},
      {"another interpreter", {o, std::nullopt, std::nullopt, {}}, "/usr/bin/python3.0", Standing::NotOurs},
      {"not leading its own group", {pid_of(in_our_group), std::nullopt, std::nullopt, {}}, kPython,
       Standing::NotOurs},
      {"not our backend at all", {live_app->id(), std::nullopt, std::nullopt, {}}, "/bin/sleep", Standing::NotOurs},
      {"gone", {gone_pid, std::nullopt, std::nullopt, {}}, kPython, Standing::NotOurs},
      {"this process", {::getpid(), std::nullopt, std::nullopt, {}}, kPython, Standing::NotOurs},
  };
  if (as_other_user)
    cases.push_back({"another user's", {pid_of(other_user), std::nullopt, std::nullopt, {}}, kPython,
                     Standing::NotOurs});
  for (const auto& c : cases) {
    const auto judged = korvane::daemon::judge(c.candidate, c.python);
    EXPECT_EQ(judged.standing, c.standing) << c.what;
    if (c.standing == Standing::AppRunning) {
      EXPECT_EQ(judged.app_pid, c.app_pid) << c.what;
    }
  }
  live_app->signal_group(SIGKILL);
  ::kill(live_app->id(), SIGKILL);
  (void)live_app->wait();
}

TEST_F(ReclaimTest, AStopEndsTheWholeGroupOrWaitsOnlyUpToTheLimit) {
  // Honours SIGTERM; its child in the group ends with it.
  {
    Backend b;
    start(b, Parent::Gone, {{"FAKE_CHILD", "1"}});
    const Candidate candidate{b.pid, std::nullopt, std::nullopt, {}};
    const auto judged = korvane::daemon::judge(candidate, kPython);
    ASSERT_EQ(judged.standing, Standing::LeftBehind);
    // The 20 seconds are a ceiling, there so that a loaded machine does not turn Stopped into
    // TimedOut.
    EXPECT_EQ(korvane::daemon::stop_left_behind(candidate, judged, kPython, milliseconds(20000)), StopOutcome::Stopped);
    EXPECT_FALSE(platform::proc::group_running(b.pid));
    EXPECT_TRUE(testsupport::process_ended(b.child));
  }
  // Ignores it: a wait of the limit, then it runs on, never killed.
  {
    Backend b;
    start(b, Parent::Gone, {{"FAKE_IGNORE_TERM", "1"}});
    const Candidate candidate{b.pid, std::nullopt, std::nullopt, {}};
    const auto judged = korvane::daemon::judge(candidate, kPython);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(korvane::daemon::stop_left_behind(candidate, judged, kPython, milliseconds(300)), StopOutcome::TimedOut);
    EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(300));
    // Still alive after the limit, so it is the SIGKILL in Backend's destructor that ends it.
    EXPECT_FALSE(testsupport::process_ended(b.pid));
  }
  // No longer what was judged by the time of the signal (its application came back, or
  // it is gone): nothing is sent.
  {
    Backend b;
    start(b, Parent::Gone);
    process::Command sleeper("/bin/sleep");
    sleeper.arg("300");
    auto app = process::spawn(sleeper);
    ASSERT_TRUE(app);
    Candidate candidate{b.pid, std::nullopt, std::nullopt, {}};
    // The verdict is taken while no application is recorded, and is then reused after the
    // candidate changes. That NotOurs comes back although judged still says LeftBehind shows that
    // the earlier verdict alone is not enough for a signal.
    const auto judged = korvane::daemon::judge(candidate, kPython);
    ASSERT_EQ(judged.standing, Standing::LeftBehind);
    candidate.app = RecordedProcess{static_cast<std::uint32_t>(app->id()), start_time_of(app->id())};
    EXPECT_EQ(korvane::daemon::stop_left_behind(candidate, judged, kPython, milliseconds(300)), StopOutcome::NotOurs);
    EXPECT_FALSE(testsupport::process_ended(b.pid));
    ::kill(app->id(), SIGKILL);
    (void)app->wait();

    // Back to the candidate as it was judged, so the next NotOurs can come only from the process
    // being gone.
    candidate.app.reset();
    ASSERT_EQ(::kill(b.pid, SIGKILL), 0);
    // The orphan is not this process's child and cannot be waited for, so its disappearance is
    // polled.
    ASSERT_TRUE(wait_until([&] { return !platform::proc::process_facts(b.pid); }, milliseconds(20000)));
    EXPECT_EQ(korvane::daemon::stop_left_behind(candidate, judged, kPython, milliseconds(300)), StopOutcome::NotOurs);
  }
}

}  // namespace
