// The start-up backend task and its check of the user's Python tree, against the test
// world: a copied tree whose core tool and backend really run, a scripted pip, the local
// package index and a headless journal for the notifications.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "control/ops/guard.h"
#include "control/ops/ops_world.h"
#include "i18n/i18n.h"
#include "logging/log.h"
#include "startup/tasks.h"
#include "update/install/notices.h"

namespace {

namespace fs = std::filesystem;
using control::ops::UpdateGuard;
using logging::Level;
using logging::testing::Capture;
using opstest::Args;
using opstest::OpsWorld;
using opstest::wait_until;
using namespace std::chrono_literals;

// The log target that marks the Git check's lines. The tests tell from it whether that check ran
// and when.
constexpr std::string_view GIT_TARGET = "korvane_desktop::git_check";

// The journal belongs to the world and keeps growing, so a count taken here covers each
// notification since the world was made, not just those of the latest step.
std::vector<std::string> notification_bodies(const OpsWorld& world) {
  std::vector<std::string> out;
  for (const auto& e : world.backend->journal_of("notify")) out.push_back(e.as_object().find("body")->as_string());
  return out;
}

// Runs the task on the calling thread, so its results can be checked as soon as this returns. No
// stop is ever requested on the source, so the token cannot end the task early.
void run_task(const OpsWorld& world, bool reinstall) {
  std::stop_source never;
  startup::tasks::daemon_start(world.app, world.state, reinstall, never.get_token());
}

TEST(BackendTask, WaitsForTheGuardThenStartsAndChecksGit) {
  OpsWorld world;
  const fs::path count = world.data_dir() / ".repair-count";
  // A count that is already there: its removal further down shows that the passing probe reset it.
  testsupport::write_file(count, "1");
  // Taken before the task is spawned. Taken afterwards, the task could get the guard first and the
  // quiet period below would prove nothing.
  auto guard = UpdateGuard::try_acquire(world.state->update_in_progress);
  ASSERT_TRUE(guard);

  Capture cap;
  startup::tasks::spawn_daemon_start(world.app, world.state, false);
  // An operation holds the guard: nothing happens meanwhile.
  std::this_thread::sleep_for(300ms);
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(cap.records().empty()) << cap.records().front().message;
  EXPECT_FALSE(world.state->daemon.is_running());

  guard.reset();
  // Waits for the Git line because it is logged after the start and the probe, so the checks below
  // need no waits of their own.
  ASSERT_TRUE(wait_until([&] { return !cap.lines(GIT_TARGET).empty(); }, 30s)) << cap.records().back().message;
  EXPECT_TRUE(world.state->daemon.is_running());
  EXPECT_EQ(cap.count(Level::Debug, "Korvane health probe passed"), 1u);
  EXPECT_FALSE(fs::exists(count)) << "a passing probe resets the repair budget";
  EXPECT_FALSE(world.state->update_in_progress->load()) << "released";
  EXPECT_TRUE(world.pip_calls().empty());
  EXPECT_FALSE(cap.contains(Level::Info, "for CLI override"));
  // The Git checks come after the start.
  const auto records = cap.records();
  // Both searches run over one copy of the records, which makes the two iterators comparable. If
  // the start line were missing, started would be end() and the comparison would fail.
  const auto started = std::find_if(records.begin(), records.end(),
                                    [](const auto& r) { return r.message == "Korvane vantor started"; });
  const auto git = std::find_if(records.begin(), records.end(), [](const auto& r) { return r.target == GIT_TARGET; });
  EXPECT_LT(started, git);
}

// The cases share one world, so each has to leave the backend stopped and set its own pip
// behaviour.
TEST(BackendTask, TheReinstallFlagAndAFailedStart) {
  OpsWorld world;
  struct Case {
    const char* name;
    bool reinstall;
    bool pip_fails;
    bool port_taken;
    std::vector<Args> pip;
    std::vector<std::string> errors;
    bool started;
  };
  // The whole argument list is compared, version pin included.
  const Args install = {"install", "--upgrade", "korvane-vantor==2025.3.0"};
  const std::string port = std::to_string(world.port);
  // A failed install adds an error but the backend still starts. A taken port gives two errors,
  // one for the port and one for the failed start, and no Git line.
  const std::vector<Case> cases = {
      {"no reinstall", false, false, false, {}, {}, true},
      {"reinstall", true, false, false, {install}, {}, true},
      {"a failed reinstall still starts", true, true, false, {install},
       {"Failed to install korvane-vantor: pip install korvane-vantor failed"}, true},
      {"a failed start skips the Git checks", false, false, true, {},
       {"Port " + port + " is in use by another program; not starting Korvane vantor",
        "Failed to start Korvane daemon: port " + port + " is in use by another program"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    world.clear_pip_calls();
    // Set in both directions for each case, so the failing pip of the third case does not carry
    // over into the fourth.
    world.pip_fails(c.pip_fails);
    // Holds the port until the end of this iteration, which is past the task and its checks.
    std::optional<testworld::Listener> other;
    if (c.port_taken) other.emplace(world.port);
    Capture cap;
    run_task(world, c.reinstall);

    EXPECT_EQ(world.pip_calls(), c.pip);
    EXPECT_EQ(cap.count(Level::Info, "Installing/upgrading korvane-vantor for CLI override"), c.reinstall ? 1u : 0u);
    std::vector<std::string> errors;
    // Keeps the first line of each error. Without a line break find gives npos and substr takes
    // the whole message.
    for (const auto& r : cap.records())
      if (r.level == Level::Error) errors.push_back(r.message.substr(0, r.message.find('\n')));
    // An assertion that ends the test, because the loop below uses the same index for c.errors and
    // would read past its end if there were more errors than expected.
    ASSERT_EQ(errors.size(), c.errors.size()) << (errors.empty() ? "" : errors.front());
    // rfind with position 0 matches only at the start, so the expected text is a prefix and
    // further detail may follow it.
    for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i].rfind(c.errors[i], 0), 0u) << errors[i];
    EXPECT_EQ(world.state->daemon.is_running(), c.started);
    // Git is looked for (the configuration directory is in no repository).
    EXPECT_EQ(cap.lines(GIT_TARGET).size(), c.started ? 1u : 0u);
    EXPECT_FALSE(world.state->update_in_progress->load());
    // Also has to succeed when nothing runs, as after the failed start. It frees the port, which
    // the last case needs for its own listener.
    ASSERT_TRUE(world.state->daemon.stop());
  }
}

// The blocks build on each other: the fault, the count file and the notifications carry over from
// one to the next, so their order matters.
TEST(BackendTask, TheTreeCheckAndItsRepairBudget) {
  OpsWorld world;
  const fs::path parent = world.data_dir();
  const fs::path count = parent / ".repair-count";
  const auto check = [&] { world.state->update_checker->repair_python_tree_if_broken(world.app); };
  // Makes the tool's config command fail. Its stderr text comes back in the log after "Probe
  // said:".
  const auto broken = [&] {
    testworld::set_faults(world.user_tree(), "korvane", R"({"config": {"exit": 1, "stderr": "broken config"}})");
  };
  const std::string retry = update::install::repair_hint(parent, true);
  const std::string remove = update::install::repair_hint(parent, false);

  {
    SCOPED_TRACE("the probe cannot run but the interpreter works: the environment, not the tree");
    testsupport::write_file(count, "1");
    // The tree is still whole here; a missing temporary directory is what stops the probe. The
    // count stays at 1, so this outcome neither spends the budget nor resets it.
    testsupport::ScopedEnv tmp("TMPDIR", (world.home() / "no such dir").string());
    Capture cap;
    check();
    EXPECT_EQ(cap.count(Level::Warn, "Korvane health probe could not run, but the interpreter itself is fine"), 1u);
    EXPECT_FALSE(cap.contains(Level::Warn, "repairing"));
    EXPECT_EQ(testsupport::read_file(count), "1");
    EXPECT_TRUE(notification_bodies(world).empty());
  }

  // A broken tree whose repair fails (the resources are gone): the retry hint while the
  // budget lasts, then the delete hint, then it is left alone.
  broken();
  fs::remove(count);
  {
    // Stays in force for the third check too, and ends with this block so that the last repair
    // finds the resources again.
    testsupport::ScopedEnv resources(framework::RESOURCE_DIR_ENV, (world.home() / "no resources").string());
    // With no count file the first failed repair leaves 1 and gives the retry hint, the second
    // leaves 2 and gives the delete hint. The third check finds 2 and does not repair.
    const std::vector<std::pair<const char*, std::string>> rounds = {{"1", retry}, {"2", remove}};
    for (const auto& [after, hint] : rounds) {
      SCOPED_TRACE(std::string("repair number ") + after);
      Capture cap;
      check();
      EXPECT_EQ(cap.count(Level::Warn, "Korvane install is broken; repairing it. Probe said: broken config"), 1u);
      EXPECT_EQ(cap.count(Level::Warn, "Korvane repair failed: Bundled Python not found at"), 1u);
      EXPECT_EQ(testsupport::read_file(count), after);
      // Ends the test on an empty list, since back() on it would be undefined.
      ASSERT_FALSE(notification_bodies(world).empty());
      EXPECT_NE(notification_bodies(world).back().find(hint), std::string::npos) << notification_bodies(world).back();
    }
    SCOPED_TRACE("the budget is spent");
    Capture cap;
    check();
    EXPECT_EQ(cap.count(Level::Warn,
                        "Korvane install looks broken but the repair budget is spent, so it is being left alone. "
                        "Probe said: broken config"),
              1u);
    EXPECT_FALSE(cap.contains(Level::Warn, "repairing"));
    EXPECT_EQ(notification_bodies(world).back(), i18n::t_with("update.repair_incomplete", {{"hint", remove}}));
    // Two failed repairs and the spent budget make three; the probe that could not run added none.
    EXPECT_EQ(notification_bodies(world).size(), 3u);
  }

  {
    SCOPED_TRACE("with budget and resources the repair works");
    // The tree is still broken from above; removing the count gives the budget back.
    fs::remove(count);
    Capture cap;
    check();
    EXPECT_EQ(cap.count(Level::Info, "Korvane install repaired"), 1u);
    EXPECT_FALSE(fs::exists(count));
    EXPECT_EQ(notification_bodies(world).size(), 3u);
    // A capture of its own for the second check, which shows that the repair really removed the
    // fault: the same probe now passes.
    Capture again;
    check();
    EXPECT_EQ(again.count(Level::Debug, "Korvane health probe passed"), 1u);
  }
}

}  // namespace
