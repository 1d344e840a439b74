// The full update against the test world: a local feed for the desktop check with a
// scripted desktop install, the user tree with the scripted pip, the local package
// index and a running backend. The report's lines, its flags, the progress and what
// pip was asked to do.
#include "control/ops/full_update/full_update.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logging/log.h"
#include "ops_world.h"

namespace {

using namespace std::chrono_literals;
using app_update::ApplyOutcome;
using control::ops::UpdateGuard;
using control::ops::full_update::UpdateReport;
using opstest::OpsWorld;
using opstest::ProgressLog;

constexpr const char* STOP_TIMEOUT = "timed out waiting for Korvane vantor to stop";

// A world whose feed and desktop install are scripted.
struct UpdateWorld {
  explicit UpdateWorld(opstest::WorldOptions options = {}) : world(options) {}

  // Serves a manifest with one platform key, linux-x86_64, which has to match the platform that
  // run() puts into the updater's config. The url and signature are only filler, because the
  // scripted apply step reads nothing but the record's version.
  void offer_desktop(const std::string& version) {
    world.index.set_route("/latest.json", 200,
                          R"({"version":")" + version +
                              R"(","platforms":{"linux-x86_64":{"url":"http://127.0.0.1:1/u.tar.gz","signature":"x"}}})");
  }
  void desktop_up_to_date() { world.index.set_route("/latest.json", 204, ""); }
  // The index names the bundled versions as the latest ones: nothing to update.
  void packages_current() {
    // OpsWorld's constructor sets both info versions to 2025.3.0, above the bundled 2025.2.0. A
    // test that leaves this call out therefore has a newer version on offer for each package.
    world.index.set_info_version("korvane", testworld::BUNDLED_KORVANE_VERSION);
    world.index.set_info_version("korvane-vantor", testworld::BUNDLED_VANTOR_VERSION);
  }

  // Runs the whole sequence once with the two desktop steps replaced; the package phases use the
  // world's daemon, index and scripted pip. Both lambdas capture this and read updater_error and
  // desktop_outcome when they are called, so a test sets those before run().
  UpdateReport run() {
    control::ops::full_update::DesktopSteps steps;
    steps.make_updater = [this](const framework::AppHandle& app) -> util::Result<framework::updater::Updater> {
      // Checked before the app's config is touched, so a set error stands for an updater that
      // cannot be built at all.
      if (updater_error) return util::fail(util::Error(*updater_error));
      auto base = framework::updater::Updater::from_app(app);
      if (!base) return base;
      // Keeps the app's own updater config and changes just two fields: the endpoint, to reach the
      // local feed, and the platform, so that the manifest's linux-x86_64 entry is chosen whatever
      // machine the test runs on.
      auto config = base->config();
      config.endpoints = {world.index.base_url() + "/latest.json"};
      config.platform = framework::updater::Platform{"linux", "x86_64", std::nullopt};
      return framework::updater::Updater::create(std::move(config));
    };
    steps.apply = [this](const framework::AppHandle&, app_update::UpdateRecord record,
                         const app_update::Progress& p) {
      applied.push_back(record.version);
      p("desktop", "installing desktop update " + record.version);
      return desktop_outcome;
    };
    // run_full_update is handed a guard that its caller already holds. This one lives until run()
    // returns, so the update flag stays set through the whole sequence and is clear again
    // afterwards.
    auto guard = UpdateGuard::try_acquire(world.state->update_in_progress);
    EXPECT_TRUE(guard);
    return control::ops::full_update::run_full_update(world.app, *world.state, *guard, progress.fn(), steps);
  }

  // The pip command lines that installed something, as their last argument.
  std::vector<std::string> installs() const {
    std::vector<std::string> out;
    for (const auto& call : world.pip_calls())
      if (!call.empty() && call[0] == "install") out.push_back(call.back());
    return out;
  }

  OpsWorld world;
  ProgressLog progress;
  std::optional<std::string> updater_error;
  ApplyOutcome desktop_outcome{ApplyOutcome::Installed{}};
  std::vector<std::string> applied;
};

TEST(FullUpdate, EverythingCurrentGivesThreeLinesAndNoInstall) {
  UpdateWorld w;
  w.desktop_up_to_date();
  w.packages_current();
  w.world.start_backend();
  // Taken before the run: a stop and start in between would give the backend another pid, so an
  // equal pid shows it was left alone.
  const auto pid = w.world.state->daemon.pid();

  const UpdateReport report = w.run();
  EXPECT_EQ(report.lines, (std::vector<std::string>{"desktop app " + w.world.app.version() + " is up to date",
                                                    "korvane 2025.2.0 is up to date",
                                                    "vantor 2025.2.0 is up to date"}));
  EXPECT_FALSE(report.failed);
  EXPECT_FALSE(report.desktop_updated);
  EXPECT_EQ(w.progress.lines,
            (std::vector<std::string>{"desktop|checking for a desktop app update", "korvane|checking for an Korvane update",
                                      "vantor|checking for a vantor update"}));
  EXPECT_TRUE(w.world.pip_calls().empty());
  EXPECT_EQ(w.world.state->daemon.pid(), pid) << "nothing restarted";
}

// What the desktop install's outcome does to the run: an install or a failure ends it
// before any package is looked at; a blocked or refused one lets both phases run.
TEST(FullUpdate, DesktopOutcomesEndTheRunOrLetThePackagesFollow) {
  struct Case {
    const char* name;
    ApplyOutcome outcome;
    std::vector<std::string> lines;
    bool failed;
    bool desktop_updated;
  };
  const Case cases[] = {
      {"installed", ApplyOutcome{ApplyOutcome::Installed{}}, {"desktop app updated to 9.9.9"}, false, true},
      {"failed", ApplyOutcome{ApplyOutcome::Failed{"download failed: HTTP 404"}},
       {"desktop app update to 9.9.9 failed: download failed: HTTP 404"}, true, false},
      {"blocked", ApplyOutcome{ApplyOutcome::Blocked{"dpkg"}},
       {"desktop app 9.9.9 is available; this install has no dpkg, update it through your system package manager",
        "korvane 2025.2.0 is up to date", "vantor 2025.2.0 is up to date"},
       false, false},
      {"refused", ApplyOutcome{ApplyOutcome::Refused{"\"/usr/local\" is not a directory of this application alone"}},
       {"desktop app 9.9.9 is available; this install cannot update itself: \"/usr/local\" is not a directory of this "
        "application alone",
        "korvane 2025.2.0 is up to date", "vantor 2025.2.0 is up to date"},
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWorld w;
    w.offer_desktop("9.9.9");
    w.packages_current();
    w.desktop_outcome = c.outcome;
    const UpdateReport report = w.run();
    EXPECT_EQ(report.lines, c.lines);
    EXPECT_EQ(report.failed, c.failed);
    EXPECT_EQ(report.desktop_updated, c.desktop_updated);
    EXPECT_EQ(w.applied, std::vector<std::string>{"9.9.9"});
    // Three lines are the desktop line plus one for each package; a single line means the run
    // ended after the desktop phase. The index hits and the progress must agree: the failed case
    // has one line, so it expects no hit and no korvane check.
    const bool packages_ran = c.lines.size() == 3;
    EXPECT_EQ(w.world.index.hits("/pypi/korvane/json") > 0, packages_ran);
    EXPECT_EQ(std::find(w.progress.lines.begin(), w.progress.lines.end(),
                        "korvane|checking for an Korvane update") != w.progress.lines.end(),
              packages_ran);
    EXPECT_EQ(w.progress.lines[1], "desktop|installing desktop update 9.9.9") << "the install reports its own progress";
  }
}

// Newer packages on the index: both are installed in turn, each with its progress line,
// and the backend runs again at the end. The updater being unavailable fails the run
// without stopping the packages.
TEST(FullUpdate, UnavailableUpdaterFailsButBothPackagesAreUpdated) {
  // Without packages_current() the index keeps offering 2025.3.0 for both packages against the
  // bundled 2025.2.0.
  UpdateWorld w;
  w.updater_error = "no update endpoints configured";
  w.world.start_backend();

  const UpdateReport report = w.run();
  EXPECT_EQ(report.lines,
            (std::vector<std::string>{"desktop updater not available: no update endpoints configured",
                                      "korvane updated to 2025.3.0", "vantor updated to 2025.3.0"}));
  EXPECT_TRUE(report.failed);
  EXPECT_FALSE(report.desktop_updated);
  // The core tool comes first, and each install pins the exact version that its check found. Pip
  // gets the package name korvane-vantor where the report says vantor.
  EXPECT_EQ(w.installs(), (std::vector<std::string>{"korvane==2025.3.0", "korvane-vantor==2025.3.0"}));
  EXPECT_EQ(w.progress.lines,
            (std::vector<std::string>{"desktop|checking for a desktop app update",
                                      "korvane|checking for an Korvane update",
                                      "korvane|updating Korvane 2025.2.0 to 2025.3.0",
                                      "vantor|checking for a vantor update",
                                      "vantor|updating vantor 2025.2.0 to 2025.3.0"}));
  // An install stops the running backend first, so a running one here means it was started again
  // after the last install.
  EXPECT_TRUE(w.world.state->daemon.is_running());
}

// On this channel the core tool is installed again even though the index names the bundled version
// as the latest. The backend's phase still compares versions, and so finds 2025.2.0 current.
TEST(FullUpdate, DevChannelReinstallsTheLatestDevCommitWithoutAskingTheIndex) {
  opstest::WorldOptions options;
  options.settings.release_channel = settings::ReleaseChannel::Dev;
  UpdateWorld w(options);
  w.desktop_up_to_date();
  w.packages_current();

  const UpdateReport report = w.run();
  ASSERT_EQ(report.lines.size(), 3u);
  EXPECT_EQ(report.lines[1], "korvane updated to the latest dev commit");
  EXPECT_EQ(report.lines[2], "vantor 2025.2.0 is up to date");
  EXPECT_FALSE(report.failed);
  EXPECT_EQ(w.progress.lines[2], "korvane|updating Korvane 2025.2.0 to the latest dev commit");
  EXPECT_EQ(w.world.index.hits("/pypi/korvane/json"), 0);
  ASSERT_EQ(w.installs().size(), 1u);
  EXPECT_EQ(w.installs()[0], w.world.archive_url()) << "the install gets \"dev\", not the shown text";
}

// A core tool that is not installed is skipped without failing the run; an index that
// cannot be asked fails the backend's phase with the check's error.
TEST(FullUpdate, MissingCoreToolAndFailedIndexCheckAreReportedPerPhase) {
  UpdateWorld w;
  w.desktop_up_to_date();
  // With its version command exiting with 1, the core tool counts as not installed, though its
  // files are still in the tree.
  testworld::set_faults(w.world.user_tree(), "korvane", R"({"version": {"exit": 1}})");
  w.world.index.set_route("/pypi/korvane-vantor/json", 500, "oops", "text/plain");

  const UpdateReport report = w.run();
  ASSERT_EQ(report.lines.size(), 3u);
  EXPECT_EQ(report.lines[1], "korvane is not installed; skipping");
  EXPECT_EQ(report.lines[2], "vantor update check failed: Failed to parse PyPI response for korvane-vantor");
  EXPECT_TRUE(report.failed);
  // The index still offers korvane 2025.3.0, so an empty list shows that the skipped tool was not
  // installed as a new one.
  EXPECT_TRUE(w.installs().empty());
}

// The backend cannot be stopped: the core tool's phase fails on the stop and the
// backend's phase still runs, trying (and failing) to stop it itself.
TEST(FullUpdate, FailedStopForTheCoreToolStillRunsTheBackendPhase) {
  opstest::WorldOptions options;
  // Both phases wait for a stop that does not come, so the world's default of 10 seconds would be
  // spent twice; with this value the two waits take about 0.6 seconds.
  options.timings.stop_wait = 300ms;
  UpdateWorld w(options);
  w.desktop_up_to_date();
  // Has to come before start_backend(), because a backend that is already running would not pick
  // the fault up.
  w.world.backend_faults(R"({"ignore_sigterm": true})");
  w.world.start_backend();

  logging::testing::Capture cap;
  const UpdateReport report = w.run();
  ASSERT_EQ(report.lines.size(), 3u);
  EXPECT_EQ(report.lines[1], std::string("korvane update failed: failed to stop the dashboard: ") + STOP_TIMEOUT);
  EXPECT_EQ(report.lines[2], std::string("vantor update failed: failed to stop the dashboard: ") + STOP_TIMEOUT);
  EXPECT_TRUE(report.failed);
  EXPECT_EQ(cap.count(logging::Level::Error, "Failed to stop the dashboard for the korvane update: "
                                             "timed out waiting for Korvane vantor to stop"),
            1u);
  // The stop comes before the install, so pip is not asked for anything in either phase. The
  // backend is still alive here; OpsWorld's destructor kills its process group when its own stop
  // fails too.
  EXPECT_TRUE(w.installs().empty());
}

// A failed core-tool install starts the backend again before the backend's phase; a
// backend install that fails and takes the interpreter with it reports both errors.
TEST(FullUpdate, FailedInstallsRestartTheBackendOrReportBothErrors) {
  {
    SCOPED_TRACE("core tool install fails");
    UpdateWorld w;
    w.desktop_up_to_date();
    // Only the backend is current; korvane is still offered as 2025.3.0, so the failing pip is run
    // for the core tool.
    w.world.index.set_info_version("korvane-vantor", testworld::BUNDLED_VANTOR_VERSION);
    w.world.start_backend();
    w.world.pip_fails();
    const UpdateReport report = w.run();
    ASSERT_EQ(report.lines.size(), 3u);
    // rfind with position 0 tests the start of the line; the rest is the install's own error,
    // which is not pinned here.
    EXPECT_EQ(report.lines[1].rfind("korvane update failed: ", 0), 0u) << report.lines[1];
    // This word joins a restart error to an install error, so its absence means that no failed
    // restart was reported.
    EXPECT_EQ(report.lines[1].find("additionally"), std::string::npos) << report.lines[1];
    EXPECT_EQ(report.lines[2], "vantor 2025.2.0 is up to date");
    EXPECT_TRUE(report.failed);
    EXPECT_TRUE(w.world.state->daemon.is_running()) << "restarted after the failed install";
  }
  {
    SCOPED_TRACE("backend install and restart fail");
    UpdateWorld w;
    w.desktop_up_to_date();
    w.world.index.set_info_version("korvane", testworld::BUNDLED_KORVANE_VERSION);
    w.world.start_backend();
    w.world.pip_fails();
    // The scripted pip deletes the interpreter before it looks at the fail file, so one run does
    // both: the install fails and the restart finds no Python.
    w.world.pip_breaks_python();
    const UpdateReport report = w.run();
    ASSERT_EQ(report.lines.size(), 3u);
    EXPECT_EQ(report.lines[1], "korvane 2025.2.0 is up to date");
    const std::string missing = "Python not found at \"" + w.world.state->daemon.python_path().string() + "\"";
    EXPECT_EQ(report.lines[2].rfind("vantor update failed: ", 0), 0u) << report.lines[2];
    const std::string tail = "; additionally the dashboard failed to restart: " + missing;
    // Without this check a shorter line would make the subtraction below wrap around and substr
    // throw.
    ASSERT_GE(report.lines[2].size(), tail.size());
    EXPECT_EQ(report.lines[2].substr(report.lines[2].size() - tail.size()), tail);
    EXPECT_TRUE(report.failed);
    EXPECT_FALSE(w.world.state->daemon.is_running());
  }
}

// Needs no world: record_outcome is called directly for each outcome. This covers StartFailed,
// which none of the runs above reach.
TEST(FullUpdate, RecordOutcomeLines) {
  using O = control::ops::StopInstallStartOutcome;
  struct Case {
    O outcome;
    std::string line;
    bool failed;
  };
  // The version appears only in the line for Done. StartFailed counts as failed although the
  // package was installed, because the backend did not come up. The second field of InstallFailed
  // is the restart's error; nullopt leaves that part out of the line.
  const Case cases[] = {
      {O{O::Done{}}, "vantor updated to 2025.3.0", false},
      {O{O::StopFailed{"stuck"}}, "vantor update failed: failed to stop the dashboard: stuck", true},
      {O{O::InstallFailed{"pip failed", std::nullopt}}, "vantor update failed: pip failed", true},
      {O{O::InstallFailed{"pip failed", "no python"}},
       "vantor update failed: pip failed; additionally the dashboard failed to restart: no python", true},
      {O{O::StartFailed{"no python"}}, "vantor update failed: updated, but the dashboard failed to start: no python",
       true},
  };
  for (const Case& c : cases) {
    UpdateReport report;
    control::ops::full_update::record_outcome(report, "vantor", "2025.3.0", c.outcome);
    EXPECT_EQ(report.lines, std::vector<std::string>{c.line});
    EXPECT_EQ(report.failed, c.failed) << c.line;
    EXPECT_FALSE(report.desktop_updated);
  }
}

}  // namespace
