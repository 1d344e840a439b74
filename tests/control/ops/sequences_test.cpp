// The shared blocks: set_and_save, and stop_install_start against a real backend child.
#include "control/ops/sequences.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <string>

#include "control/ops/ops_world.h"
#include "logging/log.h"
#include "platform/process/live_groups.h"

namespace {

using control::ops::StopInstallStartOutcome;
using logging::Level;
using logging::testing::Capture;
using opstest::OpsWorld;
using namespace std::chrono_literals;
using Outcome = StopInstallStartOutcome;

}  // namespace

// Written only when the change says so, under the write lock; a failed save is a WARN and
// the value stays in memory.
TEST(SetAndSave, SavesOnlyReportedChangesAndSurvivesAFailedSave) {
  opstest::WorldOptions options;
  options.python_tree = false;
  OpsWorld world(options);
  namespace fs = std::filesystem;

  // No change reported: the file is not written (it does not come back).
  fs::remove(world.settings_file());
  Capture cap;
  // The change runs under the write lock: a reader started inside it gets in only after.
  std::atomic<bool> change_done{false}, reader_saw_done{false};
  std::thread reader;
  control::ops::set_and_save(world.app, *world.state, [&](settings::Settings& s) {
    reader = std::thread([&] {
      auto r = world.state->settings.read();
      reader_saw_done = change_done.load();
    });
    std::this_thread::sleep_for(100ms);
    s.open_on_start = false;
    change_done = true;
    return false;
  });
  reader.join();
  EXPECT_TRUE(reader_saw_done);
  EXPECT_FALSE(fs::exists(world.settings_file()));
  EXPECT_FALSE(world.state->settings.read()->open_on_start) << "the edit itself stays in memory";

  // A reported change is saved.
  control::ops::set_and_save(world.app, *world.state, [](settings::Settings& s) {
    s.port = 6100;
    return true;
  });
  EXPECT_EQ(world.saved().port, 6100);
  EXPECT_FALSE(world.saved().open_on_start);

  // The file cannot be written: WARN, the value kept in memory.
  fs::remove(world.settings_file());
  fs::create_directories(world.settings_file());
  control::ops::set_and_save(world.app, *world.state, [](settings::Settings& s) {
    s.port = 6200;
    return true;
  });
  EXPECT_EQ(cap.count(Level::Warn, "Failed to save settings: Failed to write settings file"), 1u);
  EXPECT_EQ(cap.count(Level::Warn), 1u);
  EXPECT_EQ(world.state->settings.read()->port, 6200);
}

// Each outcome in turn on one backend: done; install failed with the backend back; the
// refresh only after a successful install; install ok but no start; install and restart
// both failing. The error texts are the outermost messages.
TEST(StopInstallStart, OutcomesLogLinesAndTheRefresh) {
  OpsWorld world;
  world.start_backend();
  const std::string python_missing = "Python not found at \"" + world.state->daemon.python_path().string() + "\"";
  const util::Error chained = util::Error("pip exited with status 1").context("pip install failed");

  const util::Error by_exit = platform::process::live_groups::ended_by_exit_error("python3 -m pip")
                                 .context("Failed to run pip install");
  struct Case {
    const char* name;
    bool install_ok;
    bool break_python;  // the install deletes the interpreter: no start afterwards
    Outcome expected;
    std::vector<std::string> errors;
    bool running_after;
    const util::Error* install_error = nullptr;  // default: `chained`
  };
  const Case cases[] = {
      {"done", true, false, Outcome{Outcome::Done{}}, {}, true},
      {"install fails, restart works", false, false,
       Outcome{Outcome::InstallFailed{"pip install failed", std::nullopt}},
       {"The korvane update failed: pip install failed"}, true},
      {"installed, start fails", true, true, Outcome{Outcome::StartFailed{python_missing}},
       {"Failed to restart the dashboard after the korvane update: " + python_missing}, false},
      {"install and restart fail", false, false, Outcome{Outcome::InstallFailed{"pip install failed", python_missing}},
       {"The korvane update failed: pip install failed",
        "Failed to restart the dashboard after the failed korvane update: " + python_missing},
       false},
      // The exit ended the install: no failure, and no start while the application ends.
      {"install ended by the exit", false, false,
       Outcome{Outcome::InstallFailed{"Failed to run pip install", std::nullopt, true}}, {}, false, &by_exit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int installs = 0, refreshes = 0;
    bool running_at_install = true, running_at_refresh = true;
    Capture cap;
    Outcome outcome = control::ops::stop_install_start(
        *world.state, "korvane update",
        [&]() -> util::Status {
          ++installs;
          running_at_install = world.state->daemon.is_running();
          if (c.break_python) std::filesystem::remove(world.state->daemon.python_path());
          if (!c.install_ok) return util::fail(c.install_error ? *c.install_error : chained);
          return {};
        },
        [&] {
          ++refreshes;
          running_at_refresh = world.state->daemon.is_running();
        });
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(installs, 1);
    EXPECT_FALSE(running_at_install);
    EXPECT_EQ(refreshes, c.install_ok ? 1 : 0);
    if (c.install_ok) {
      EXPECT_FALSE(running_at_refresh) << "the refresh runs before the start";
    }
    std::vector<std::string> errors;
    for (const auto& r : cap.records())
      if (r.level == Level::Error) errors.push_back(r.message);
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(world.state->daemon.is_running(), c.running_after);
    EXPECT_EQ(cap.count(Level::Info, "Starting Korvane vantor"), c.install_error ? 0u : 1u)
        << "a start every time, but not while the application ends";
  }
}

// A stop that times out: nothing installed, refreshed or started.
TEST(StopInstallStart, FailedStopRunsNothingElse) {
  opstest::WorldOptions options;
  options.timings.stop_wait = 300ms;
  OpsWorld world(options);
  world.backend_faults(R"({"ignore_sigterm": true})");
  world.start_backend();
  const auto pid = world.state->daemon.pid();

  Capture cap;
  int steps = 0;
  Outcome outcome = control::ops::stop_install_start(
      *world.state, "vantor update",
      [&]() -> util::Status {
        ++steps;
        return {};
      },
      [&] { ++steps; });
  EXPECT_EQ(outcome, Outcome{Outcome::StopFailed{"timed out waiting for Korvane vantor to stop"}});
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(cap.count(Level::Error,
                      "Failed to stop the dashboard for the vantor update: timed out waiting for Korvane vantor to stop"),
            1u);
  EXPECT_EQ(cap.count(Level::Error), 1u);
  EXPECT_FALSE(cap.contains(Level::Info, "Starting Korvane vantor"));
  EXPECT_EQ(world.state->daemon.pid(), pid);
}
