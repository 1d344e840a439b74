// The groups of children that runners wait for, and how the exit ends them: a bounded
// run and a pip run that are still going when the application exits.
#include "platform/process/live_groups.h"

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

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

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

Command sh(const std::string& script) {
  Command c("/bin/sh");
  c.arg("-c").arg(script);
  return c;
}

// A runner on a thread of its own, as a switch or a probe runs it.
using Runner = std::function<std::optional<ExitStatus>(Command)>;

std::optional<ExitStatus> bounded_runner(Command command) {
  command.set_stdout(Stdio::piped()).set_stderr(Stdio::piped());
  auto outcome = platform::process::bounded::run_bounded(std::move(command), 60s);
  if (!outcome) return std::nullopt;
  auto* completed = std::get_if<platform::process::bounded::Completed>(&*outcome);
  return completed ? std::optional(completed->status) : std::nullopt;
}

std::optional<ExitStatus> pip_runner(Command command) {
  auto output = platform::pip::run_pip(std::move(command));
  return output ? std::optional(output->status) : std::nullopt;
}

TEST(LiveGroups, TheExitEndsTheChildrenItsRunnersWaitFor) {
  testsupport::TempDir dir("kvlg");
  const fs::path grandchild = dir / "grandchild";
  struct Case {
    const char* name;
    Runner run;
    std::string script;
    std::chrono::milliseconds wait;
    int signal;            // what ended the child
    Level level;           // the line for it
    std::string line;
  };
  // The leader and its background child, both in the group.
  const std::string background = "sleep 300 & echo $$ $! > '" + grandchild.string() + "'; wait";
  const std::vector<Case> cases = {
      {"a probe with a child of its own", bounded_runner, background, 5000ms, SIGTERM, Level::Info,
       "Stopping sh -c " + background + " (process group "},
      {"a probe that ignores SIGTERM", bounded_runner, "trap '' TERM; " + background, 300ms, SIGKILL, Level::Warn,
       "did not stop within 300 ms; killing it"},
      {"pip", pip_runner, background, 5000ms, SIGTERM, Level::Info, "Stopping sh -c " + background},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(grandchild, ec);
    std::optional<ExitStatus> status;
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
    ASSERT_TRUE(status);
    EXPECT_EQ(status->signal(), c.signal) << status->to_string();
    EXPECT_TRUE(wait_until([&] { return testsupport::process_ended(sleeper); }, 3s)) << "the whole group ended";
    EXPECT_EQ(live::count(), 0u);
  }

  // A child that ends by itself is no longer registered; then there is nothing to stop.
  EXPECT_TRUE(bounded_runner(sh("exit 0")));
  EXPECT_EQ(live::count(), 0u);
  logging::testing::Capture cap;
  live::stop_all(100ms);
  EXPECT_TRUE(cap.records().empty());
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
