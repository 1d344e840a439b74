// The groups of children that runners wait for, and how the exit ends them: a bounded
// run and a pip run that are still going when the application exits.
#include "platform/process/live_groups.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "logging/log.h"
#include "platform/pip/pip.h"
#include "platform/process/bounded.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace live = platform::process::live_groups;
using namespace std::chrono_literals;
using logging::Level;
using platform::process::Command;
using platform::process::ExitStatus;
using platform::process::Stdio;

using testsupport::wait_until;

Command sh(const std::string& script) {
  Command c("/bin/sh");
  c.arg("-c").arg(script);
  return c;
}

// A runner on a thread of its own, as a switch or a probe runs it: the status of a
// completed run, or the error.
using Runner = std::function<util::Result<ExitStatus>(Command)>;

util::Result<ExitStatus> bounded_runner(Command command) {
  command.set_stdout(Stdio::piped()).set_stderr(Stdio::piped());
  auto outcome = platform::process::bounded::run_bounded(std::move(command), 60s);
  if (!outcome) return util::fail(std::move(outcome.error()));
  auto* completed = std::get_if<platform::process::bounded::Completed>(&*outcome);
  if (!completed) return util::fail("timed out");
  return completed->status;
}

util::Result<ExitStatus> pip_runner(Command command) {
  auto output = platform::pip::run_pip(std::move(command));
  if (!output) return util::fail(std::move(output.error()));
  return output->status;
}

// The exit has begun in this process; a later test of the same process runs children again.
struct ReopenAtEnd {
  ~ReopenAtEnd() { live::reopen_for_tests(); }
};

TEST(LiveGroups, TheExitEndsTheChildrenItsRunnersWaitFor) {
  ReopenAtEnd reopen;
  testsupport::TempDir dir("kvlg");
  const fs::path grandchild = dir / "grandchild";
  struct Case {
    const char* name;
    Runner run;
    std::string script;
    std::chrono::milliseconds wait;
    Level level;  // the line for it
    std::string line;
    bool succeeds = false;  // it ends well on SIGTERM: its result stands
  };
  // The leader and its background child, both in the group.
  const std::string background = "sleep 300 & echo $$ $! > '" + grandchild.string() + "'; wait";
  const std::vector<Case> cases = {
      {"a probe with a child of its own", bounded_runner, background, 5000ms, Level::Info,
       "Stopping sh -c " + background + " (process group "},
      {"a probe that ignores SIGTERM", bounded_runner, "trap '' TERM; " + background, 300ms, Level::Warn,
       "did not stop within 300 ms; killing it"},
      {"a probe that finishes on SIGTERM", bounded_runner, "trap 'exit 0' TERM; " + background, 5000ms, Level::Info,
       "Stopping sh -c trap", true},
      {"pip", pip_runner, background, 5000ms, Level::Info, "Stopping sh -c " + background},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    live::reopen_for_tests();
    std::error_code ec;
    fs::remove(grandchild, ec);
    std::optional<util::Result<ExitStatus>> status;
    std::thread runner([&] { status = c.run(sh(c.script)); });
    if (!wait_until([&] { return testsupport::read_file(grandchild).find(' ') != std::string::npos; })) {
      ADD_FAILURE() << "the child never ran";
      runner.join();
      continue;
    }
    std::istringstream pids(testsupport::read_file(grandchild));
    pid_t leader = 0, sleeper = 0;
    pids >> leader >> sleeper;
    if (!wait_until([&] { return live::count() == 1; }, 2s)) {
      ADD_FAILURE() << "the runner did not register its child";
      ::killpg(leader, SIGKILL);
      runner.join();
      continue;
    }

    logging::testing::Capture cap;
    const auto before = std::chrono::steady_clock::now();
    live::stop_all(c.wait);
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, c.wait + 3s);
    EXPECT_EQ(cap.count(c.level, c.line), 1u);
    // The run that the exit ended is no result of the child's: its runner says so.
    ASSERT_TRUE(status);
    if (c.succeeds) {
      ASSERT_TRUE(*status) << status->error().chain();
      EXPECT_TRUE((*status)->success()) << (*status)->to_string();
    } else {
      ASSERT_FALSE(*status) << (*status)->to_string();
      EXPECT_TRUE(live::ended_by_exit(status->error())) << status->error().chain();
      EXPECT_EQ(status->error().message(), "sh -c " + c.script + " did not run to its end: the application is exiting");
    }
    EXPECT_TRUE(wait_until([&] { return testsupport::process_ended(sleeper); }, 3s)) << "the whole group ended";
    EXPECT_EQ(live::count(), 0u);

    // Once the exit has begun, a runner starts nothing.
    const fs::path started = dir / "started";
    auto refused = c.run(sh("touch '" + started.string() + "'"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(live::ended_by_exit(refused.error())) << refused.error().chain();
    EXPECT_FALSE(fs::exists(started));
  }

  // A child that ends by itself is no longer registered; then there is nothing to stop.
  live::reopen_for_tests();
  EXPECT_TRUE(bounded_runner(sh("exit 0")));
  EXPECT_EQ(live::count(), 0u);
  logging::testing::Capture cap;
  live::stop_all(100ms);
  EXPECT_TRUE(cap.records().empty());
}

// A child started in the moment between a runner's check and the exit's round is killed
// as soon as its runner registers it.
TEST(LiveGroups, AChildStartedDuringTheExitIsKilledAtOnce) {
  ReopenAtEnd reopen;
  Command late = sh("exec sleep 300");
  late.group(platform::process::Group::Own);
  auto child = platform::process::spawn(late);
  ASSERT_TRUE(child);
  live::stop_all(100ms);  // nothing registered yet
  logging::testing::Capture cap;
  {
    auto registration = live::track(*child, "sh -c");
    EXPECT_TRUE(registration.ended_by_exit());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), SIGKILL);
  }
  EXPECT_EQ(cap.count(Level::Info, "Stopping sh -c (process group " + std::to_string(child->id()) + ") before exit"),
            1u);
}

// What the exit ended is told apart by a kind of its own, kept under every context
// message; no errno is taken for it, ECANCELED (an aborted I/O, a cancelled operation)
// least of all.
TEST(LiveGroups, EndedByExitIsAKindOfItsOwn) {
  const util::Error by_exit = live::ended_by_exit_error("python3 -m pip");
  EXPECT_EQ(by_exit.message(), "python3 -m pip did not run to its end: the application is exiting");
  EXPECT_EQ(by_exit.os_error(), 0);
  struct Case {
    const char* name;
    util::Error error;
    bool ended_by_exit;
  };
  const Case cases[] = {
      {"the runner's error", by_exit, true},
      {"under context messages", by_exit.context("Korvane repair").context("update"), true},
      {"a refused start", util::Error::of_kind(util::Error::Kind::EndedByExit, "the application is exiting"), true},
      {"ECANCELED from the system", util::Error::from_errno(ECANCELED), false},
      {"ECANCELED of our own, with the same text",
       util::Error::with_os_error("python3 -m pip did not run to its end: the application is exiting", ECANCELED),
       false},
      {"ECANCELED under a context", util::Error::from_errno(ECANCELED).context("reading the archive"), false},
      {"no kind at all", util::Error("the application is exiting"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(live::ended_by_exit(c.error), c.ended_by_exit) << c.error.chain();
    // A failed result carries it as well.
    util::Status failed = util::with_context(util::Status(util::fail(c.error)), "outer");
    EXPECT_EQ(live::ended_by_exit(failed.error()), c.ended_by_exit);
  }
}

TEST(LiveGroups, OnlyChildrenLeadingAGroupAreTracked) {
  auto child = platform::process::spawn(sh("exit 0"));  // this program's group
  ASSERT_TRUE(child);
  {
    auto registration = live::track(*child, "inherit");
    EXPECT_EQ(live::count(), 0u);
  }
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(live::describe(sh("exit 0")), "sh -c exit 0");
  EXPECT_EQ(live::describe(Command("/usr/bin/python3")), "python3");
}

}  // namespace
