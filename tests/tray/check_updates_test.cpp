// The tray's Check for Updates against a local update feed, the local package index, a
// user tree with a scripted pip and a real backend child, with scripted dialogs: which
// dialogs each outcome shows (and in which order), which phases run, the log lines, and
// the operation guard held until the last dialog has closed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app_update/app_update.h"
#include "control/ops/guard.h"
#include "control/ops/ops_world.h"
#include "framework/fixture.h"
#include "framework/updater/updater.h"
#include "logging/log.h"
#include "tray/events.h"
#include "tray/scripted_ui.h"
#include "tray/tray_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control::ops::UpdateGuard;
using logging::Level;
using logging::testing::Capture;
using opstest::Args;
using settings::ReleaseChannel;
using tray::events::detail::Actions;
using tray::events::detail::UpdateCheckSteps;
using traytest::ExpectedDialog;

constexpr std::string_view TARGET = "korvane_desktop::tray::events";
constexpr const char* FEED = "/latest.json";
constexpr const char* KORVANE_JSON = "/pypi/korvane/json";
constexpr const char* VANTOR_JSON = "/pypi/korvane-vantor/json";

// The dialogs of the English catalogue. The user tree has 2025.2.0 of both packages; the
// index offers 2025.3.0 of both (and betas); the feed offers 9.9.9 when asked to.
const std::string DESKTOP_PROMPT =
    "info|Desktop Update Available|Korvane Vantor 9.9.9 is available.\n\nYou currently have version 1.1.3.\n\n"
    "Release notes:\nFixes {error} and %s <b>\n\nWould you like to download and install it now?|Update Now,Later";
const std::string KORVANE_PROMPT =
    "info|Update Available|Korvane 2025.3.0 (stable) is available.\n\nYou currently have version 2025.2.0.\n\n"
    "Would you like to update now?|Update Now,Later";
const std::string VANTOR_PROMPT =
    "info|Vantor Update Available|Korvane Vantor 2025.3.0 is available.\n\nYou currently have version 2025.2.0.\n\n"
    "Would you like to update now?|Update Now,Later";
const std::string KORVANE_CURRENT = "info|No Updates Available|Korvane 2025.2.0 is the latest version.|OK";
const std::string UP_TO_DATE_LINE = "INFO Desktop app is up to date (1.1.3)";
const std::string BUSY_LINE = "INFO Update/switch already in progress; ignoring Check for Updates";

// A dialog the test expects; a line ending in "*" need only begin with what precedes it.
ExpectedDialog shows(std::string line, bool accept = false, std::function<void()> while_open = {}) {
  const bool prefix = !line.empty() && line.back() == '*';
  if (prefix) line.pop_back();
  return ExpectedDialog{std::move(line), accept, prefix, std::move(while_open)};
}
ExpectedDialog accepts(std::string line) { return shows(std::move(line), true); }

// This module's log lines as "LEVEL message".
std::vector<std::string> lines(const Capture& cap) { return cap.lines(TARGET); }

// Compares log lines; an expected line ending in "*" need only begin with what precedes
// it. A mismatch shows both lists whole.
void expect_lines(const std::vector<std::string>& actual, std::vector<std::string> expected) {
  for (std::size_t i = 0; i < expected.size() && i < actual.size(); ++i) {
    std::string& e = expected[i];
    if (!e.empty() && e.back() == '*' && actual[i].rfind(e.substr(0, e.size() - 1), 0) == 0) e = actual[i];
  }
  EXPECT_EQ(actual, expected);
}

// The operations world with an application of its own whose dialogs follow a script and
// in whose registry the state is, as in the running program.
class CheckWorld {
 public:
  explicit CheckWorld(opstest::WorldOptions options = {}) : ops(std::move(options)) {
    if (!app.attach_backend(ui)) throw std::runtime_error("attach_backend");
    app.manage(ops.state);
    ops.index.set_route(FEED, 204, "");
  }

  void offer_desktop() {
    ops.index.set_route(FEED, 200,
                        R"({"version":"9.9.9","notes":"Fixes {error} and %s <b>","platforms":)"
                        R"({"linux-x86_64":{"url":"http://127.0.0.1:1/u.tar.gz","signature":"x"}}})");
  }
  // The index's release of a package is the one the user tree has.
  void current(const std::string& package, const std::string& wheel_name) {
    ops.index.add_file(package, "2025.2.0", wheel_name + "-2025.2.0-py3-none-any.whl");
    ops.index.set_info_version(package, "2025.2.0");
  }
  void korvane_current() { current("korvane", "korvane"); }
  void vantor_current() { current("korvane-vantor", "korvane_vantor"); }

  // The updater reads the local feed; the relaunch is only counted.
  UpdateCheckSteps steps() {
    UpdateCheckSteps s;
    const std::string url = ops.index.base_url() + FEED;
    s.make_updater = [url](const framework::AppHandle& app) -> util::Result<framework::updater::Updater> {
      auto base = framework::updater::Updater::from_app(app);
      if (!base) return base;
      auto config = base->config();
      config.endpoints = {url};
      config.platform = framework::updater::Platform{"linux", "x86_64", std::nullopt};
      return framework::updater::Updater::create(std::move(config));
    };
    s.relaunch = [this](const framework::AppHandle&) { ++relaunches; };
    // The test program is no installation of the application; the cases that want the
    // refusal ask for it.
    s.refused = [](const framework::updater::Updater&) { return std::optional<std::string>(); };
    return s;
  }

  // Runs the check to its end on a thread of its own, as the menu's task does (dialogs
  // are refused on the main thread, which this test's thread is).
  void run() { run(steps()); }
  void run(const UpdateCheckSteps& s) {
    std::thread([&] { tray::events::detail::check_for_updates(app, ops.state, s); }).join();
  }

  bool guard_free() const { return !ops.state->update_in_progress->load(); }

  // The pip command lines, with the dev archive's URL written "{archive}".
  std::vector<Args> pip_calls() const {
    auto calls = ops.pip_calls();
    for (auto& call : calls)
      for (auto& arg : call)
        if (arg == ops.archive_url()) arg = "{archive}";
    return calls;
  }

  opstest::OpsWorld ops;
  std::shared_ptr<traytest::ScriptedUi> ui = std::make_shared<traytest::ScriptedUi>(fwtest::headless());
  framework::AppHandle app = framework::AppHandle::create(fwtest::context());
  std::atomic<int> relaunches{0};
};

#define SKIP_UNLESS_ENGLISH() \
  if (!traytest::english()) GTEST_SKIP() << "the expected texts are the English catalogue's"

// A task's end, and the thread it ran on.
struct Finished {
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
  std::thread::id thread;
  void mark() {
    {
      std::lock_guard lock(mu);
      ++count;
      thread = std::this_thread::get_id();
    }
    cv.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return count >= n; });
  }
};

// The menu item starts the check as a task of its own. While another sequence holds the
// guard the check only logs its busy line: no dialog, no request.
TEST(TrayCheckForUpdates, TheMenuItemStartsItAndABusyGuardShowsNothing) {
  SKIP_UNLESS_ENGLISH();
  EXPECT_TRUE(Actions::production().check_updates);
  CheckWorld w;
  w.korvane_current();
  w.vantor_current();
  auto finished = std::make_shared<Finished>();
  Actions actions;
  actions.check_updates = [steps = w.steps(), finished](const framework::AppHandle& app,
                                                        const std::shared_ptr<AppState>& state) {
    tray::events::detail::check_for_updates(app, state, steps);
    finished->mark();
  };

  Capture cap;
  {
    auto other = UpdateGuard::try_acquire(w.ops.state->update_in_progress);
    ASSERT_TRUE(other);
    tray::events::detail::handle_menu_event(w.app, w.ops.state, "check_updates", actions);
    ASSERT_TRUE(finished->wait_for(1));
    EXPECT_NE(finished->thread, std::this_thread::get_id());
    expect_lines(lines(cap), {BUSY_LINE});
    EXPECT_TRUE(w.ui->shown().empty());
    EXPECT_TRUE(w.ops.index.hits().empty()) << w.ops.index.log();
    EXPECT_FALSE(w.guard_free()) << "still the other sequence's";
  }

  cap.clear();
  w.ui->expect({shows(KORVANE_CURRENT)});
  tray::events::detail::handle_menu_event(w.app, w.ops.state, "check_updates", actions);
  ASSERT_TRUE(finished->wait_for(2));
  EXPECT_THAT(w.ui->take_problems(), ::testing::IsEmpty());
  expect_lines(lines(cap), {UP_TO_DATE_LINE});
  EXPECT_TRUE(w.guard_free());
}

// Everything up to date on the stable channel: only the core tool's up-to-date notice.
// The guard is held while it is open (another check, a restart and a control request are
// refused) and free once it has closed.
TEST(TrayCheckForUpdates, AllUpToDateShowsOnlyTheCoreToolsNoticeWhileHoldingTheGuard) {
  SKIP_UNLESS_ENGLISH();
  CheckWorld w;
  w.korvane_current();
  w.vantor_current();
  bool restarted = false, inside = false;
  w.ui->expect({shows(KORVANE_CURRENT, false, [&] {
    inside = true;
    EXPECT_FALSE(w.guard_free());
    w.run();
    Actions actions;
    actions.restart = [&](const AppState&, const UpdateGuard&, const control::ops::Progress&) {
      restarted = true;
      return util::Result<bool>(true);
    };
    tray::events::detail::restart_backend(w.ops.state, actions);
    EXPECT_FALSE(UpdateGuard::try_acquire(w.ops.state->update_in_progress));
  })});

  Capture cap;
  w.run();
  EXPECT_TRUE(inside);
  EXPECT_THAT(w.ui->take_problems(), ::testing::IsEmpty());
  EXPECT_TRUE(w.guard_free());
  EXPECT_FALSE(restarted);
  expect_lines(lines(cap), {UP_TO_DATE_LINE, BUSY_LINE, "INFO Update/switch already in progress; ignoring restart"});
  EXPECT_EQ(w.ops.index.hits(FEED), 1) << "the refused check asked nothing";
  EXPECT_EQ(w.ops.index.hits(KORVANE_JSON), 1);
  EXPECT_EQ(w.ops.index.hits(VANTOR_JSON), 1);
  EXPECT_TRUE(w.pip_calls().empty());
  EXPECT_EQ(cap.count(Level::Warn), 0u);
}

// Once the user has accepted a desktop update, the action ends after it whatever its
// outcome: neither package is checked. An installed update relaunches after its notice.
TEST(TrayCheckForUpdates, AnAcceptedDesktopUpdateEndsTheAction) {
  SKIP_UNLESS_ENGLISH();
  CheckWorld w;
  w.offer_desktop();
  const std::string available = "INFO Desktop update available: 9.9.9 (current: 1.1.3)";

  struct Case {
    const char* name;
    // None: the real install, which refuses before any download: the test program's
    // directory is no installation of the application.
    std::optional<app_update::ApplyOutcome> outcome;
    std::string notice;
    std::vector<std::string> lines;
    int relaunches;
  };
  // Where this test program would be updated: the directory above its own.
  const std::string refusal =
      "\"" + framework::updater::default_install_target(framework::ProcessInfo::resolve()).value().path.string() +
      "\" is not a directory of this application alone: it holds no \".korvane-desktop-install\" marker";
  const Case cases[] = {
      {"refused", std::nullopt,
       "info|Desktop Update Available|Korvane Vantor 9.9.9 is available.\n\nThis install cannot update itself: " +
           refusal + ".\n\nPlease install the new version yourself.|OK",
       {available},
       0},
      {"failed",
       app_update::ApplyOutcome{app_update::ApplyOutcome::Failed{"download failed: `Download request failed with status: 404 Not Found`"}},
       "error|Update Check Failed|Failed to update: download failed: `Download request failed with status: 404 Not Found`|OK",
       {available},
       0},
      {"blocked",
       app_update::ApplyOutcome{app_update::ApplyOutcome::Blocked{"rpm"}},
       "info|Desktop Update Available|Korvane Vantor 9.9.9 is available.\n\nThis install cannot update itself because "
       "rpm is not available on this system.\n\nPlease update it through your system package manager.|OK",
       {available},
       0},
      {"installed",
       app_update::ApplyOutcome{app_update::ApplyOutcome::Installed{}},
       "info|Update Installed|Korvane Vantor 9.9.9 has been installed.\n\nIt will now restart to apply the update.|OK",
       {available, "INFO Relaunching to apply desktop update"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto steps = w.steps();
    std::vector<std::string> installs;
    if (c.outcome) {
      steps.install_desktop = [&](const framework::AppHandle&, app_update::UpdateRecord record) {
        installs.push_back(record.version + (w.guard_free() ? " unguarded" : " guarded"));
        return *c.outcome;
      };
    }
    w.relaunches = 0;
    w.ui->expect({accepts(DESKTOP_PROMPT), shows(c.notice, false, [&] {
                    EXPECT_EQ(w.relaunches, 0) << "the relaunch comes after the notice";
                    EXPECT_FALSE(w.guard_free());
                  })});
    Capture cap;
    w.run(steps);
    EXPECT_THAT(w.ui->take_problems(), ::testing::IsEmpty());
    expect_lines(lines(cap), c.lines);
    EXPECT_EQ(installs, c.outcome ? std::vector<std::string>{"9.9.9 guarded"} : std::vector<std::string>{});
    EXPECT_EQ(w.relaunches, c.relaunches);
    EXPECT_TRUE(w.guard_free());
  }
  EXPECT_EQ(w.ops.index.hits(KORVANE_JSON), 0);
  EXPECT_EQ(w.ops.index.hits(VANTOR_JSON), 0);
  EXPECT_TRUE(w.pip_calls().empty());
}

// The desktop outcomes that go on with the core tool and the backend package: updater
// unavailable, feed check failed, an update this install cannot apply, a declined update.
TEST(TrayCheckForUpdates, DesktopOutcomesWithoutAnInstallGoOnWithBothPackages) {
  SKIP_UNLESS_ENGLISH();
  CheckWorld w;
  const std::string available = "INFO Desktop update available: 9.9.9 (current: 1.1.3)";

  struct Case {
    const char* name;
    std::function<void(UpdateCheckSteps&)> arrange;
    std::vector<ExpectedDialog> desktop;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"updater unavailable",
       [](UpdateCheckSteps& s) {
         s.make_updater = [](const framework::AppHandle&) -> util::Result<framework::updater::Updater> {
           return util::fail(util::Error("bad key").context("no endpoints"));
         };
       },
       {shows("error|Update Check Failed|Updater not available: no endpoints|OK")},
       {"WARN Updater not available: no endpoints"}},
      {"feed check failed",
       [&](UpdateCheckSteps&) { w.ops.index.set_route(FEED, 500, "down", "text/plain"); },
       {shows("error|Update Check Failed|Failed to check for updates: *")},
       {"WARN Desktop update check failed: *"}},
      {"not installable here",
       [&](UpdateCheckSteps& s) {
         w.offer_desktop();
         s.blocked = [] { return std::optional<std::string_view>("dpkg"); };
       },
       {shows("info|Desktop Update Available|Korvane Vantor 9.9.9 is available.\n\nThis install cannot update itself "
              "because dpkg is not available on this system.\n\nPlease update it through your system package "
              "manager.|OK")},
       {available, "INFO Not offering to install 9.9.9: this install has no `dpkg`"}},
      {"not the application's own directory",
       [&](UpdateCheckSteps& s) {
         w.offer_desktop();
         s.blocked = [] { return std::optional<std::string_view>(); };
         s.refused = [](const framework::updater::Updater&) {
           return std::optional<std::string>("\"/usr/local\" is not a directory of this application alone");
         };
       },
       {shows("info|Desktop Update Available|Korvane Vantor 9.9.9 is available.\n\nThis install cannot update itself: "
              "\"/usr/local\" is not a directory of this application alone.\n\nPlease install the new version "
              "yourself.|OK")},
       {available, "INFO Not offering to install 9.9.9: \"/usr/local\" is not a directory of this application alone"}},
      {"declined",
       [&](UpdateCheckSteps& s) {
         w.offer_desktop();
         s.blocked = [] { return std::optional<std::string_view>(); };
         s.refused = [](const framework::updater::Updater&) { return std::optional<std::string>(); };
       },
       {shows(DESKTOP_PROMPT)},
       {available}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    auto steps = w.steps();
    steps.install_desktop = [](const framework::AppHandle&, app_update::UpdateRecord) {
      ADD_FAILURE() << "nothing was accepted";
      return app_update::ApplyOutcome{app_update::ApplyOutcome::Installed{}};
    };
    c.arrange(steps);
    w.ui->expect(c.desktop);
    w.ui->expect({shows(KORVANE_PROMPT), shows(VANTOR_PROMPT)});
    Capture cap;
    w.run(steps);
    EXPECT_THAT(w.ui->take_problems(), ::testing::IsEmpty());
    expect_lines(lines(cap), c.lines);
    EXPECT_EQ(w.ops.index.hits(KORVANE_JSON), round);
    EXPECT_EQ(w.ops.index.hits(VANTOR_JSON), round);
    EXPECT_TRUE(w.guard_free());
  }
  EXPECT_EQ(w.relaunches, 0);
  EXPECT_TRUE(w.pip_calls().empty());
}

// --- The two package phases, with the desktop application up to date -----------------

struct PackageCase {
  const char* name = "";
  ReleaseChannel channel = ReleaseChannel::Stable;
  bool backend = false;     // a backend runs at the start
  bool stop_hangs = false;  // ... and ignores SIGTERM, so that a stop times out
  std::function<void(CheckWorld&)> arrange = {};

  std::vector<ExpectedDialog> dialogs = {};
  std::vector<std::string> lines = {};  // besides the desktop's up-to-date line
  std::vector<Args> pip = {};
  int korvane_requests = 0;
  int vantor_requests = 0;
  std::function<void(CheckWorld&, const Capture&)> also = {};
};

// Prints a case by its name (the default would dump its bytes into the test's name).
void PrintTo(const PackageCase& c, std::ostream* os) { *os << c.name; }

void korvane_not_installed(CheckWorld& w) {
  testworld::set_faults(w.ops.user_tree(), "korvane", R"({"version":{"exit":1}})");
}
// The user tree's interpreter is a file that cannot be run.
void interpreter_cannot_run(CheckWorld& w) {
  const fs::path python = testworld::tree_python(w.ops.user_tree());
  fs::remove(python);
  testsupport::write_file(python, "not a program\n");
  fs::permissions(python, fs::perms::owner_read | fs::perms::owner_write);
}
const std::string KORVANE_PIN = "korvane==2025.3.0";
const Args KORVANE_INSTALL = {"install", KORVANE_PIN};
const Args VANTOR_INSTALL = {"install", "--upgrade", "korvane-vantor==2025.3.0"};
const std::string STOP_TIMEOUT = "timed out waiting for Korvane vantor to stop";
const std::string KORVANE_DONE = "info|Update Complete|Korvane has been updated to version 2025.3.0.|OK";
const std::string KORVANE_ASKED = "INFO User requested update to version 2025.3.0";
const std::string VANTOR_ASKED = "INFO User requested vantor update to version 2025.3.0";

std::vector<PackageCase> package_cases() {
  std::vector<PackageCase> cases;
  auto add = [&](PackageCase c) { cases.push_back(std::move(c)); };
  auto korvane_current = [](CheckWorld& w) { w.korvane_current(); };

  // --- the core tool ---
  add({.name = "CoreToolAndBackendUpdated",
       .backend = true,
       .dialogs = {accepts(KORVANE_PROMPT), shows(KORVANE_DONE), accepts(VANTOR_PROMPT),
                   shows("info|Update Complete|Korvane Vantor has been updated to version 2025.3.0.|OK")},
       .lines = {KORVANE_ASKED, "INFO Update completed successfully", VANTOR_ASKED,
                 "INFO Vantor updated successfully to 2025.3.0"},
       .pip = {KORVANE_INSTALL, VANTOR_INSTALL},
       .korvane_requests = 1,
       .vantor_requests = 2,  // the check, then the stable line's pin
       .also = [](CheckWorld& w, const Capture&) { EXPECT_TRUE(w.ops.state->daemon.is_running()); }});
  add({.name = "CoreToolInstallFailsAndTheBackendIsStillChecked",
       .backend = true,
       .arrange = [](CheckWorld& w) { w.ops.pip_fails(); },
       .dialogs = {accepts(KORVANE_PROMPT),
                   shows("error|Update Failed|Failed to update Korvane: pip install failed: *"), shows(VANTOR_PROMPT)},
       .lines = {KORVANE_ASKED},
       .pip = {KORVANE_INSTALL},
       .korvane_requests = 1,
       .vantor_requests = 1,
       .also = [](CheckWorld& w, const Capture&) { EXPECT_TRUE(w.ops.state->daemon.is_running()); }});
  add({.name = "CoreToolStopFailsAndTheBackendIsNotChecked",
       .backend = true,
       .stop_hangs = true,
       .dialogs = {accepts(KORVANE_PROMPT),
                   shows("error|Update Failed|Failed to stop dashboard: " + STOP_TIMEOUT + "|OK")},
       .lines = {KORVANE_ASKED},
       .korvane_requests = 1,
       .vantor_requests = 0});
  add({.name = "CoreToolPartialSuccessIsAWarning",
       .backend = true,
       .arrange = [](CheckWorld& w) { w.ops.pip_breaks_python(); },
       // The backend package is then read through the bundled tree's interpreter.
       .dialogs = {accepts(KORVANE_PROMPT),
                   shows("warning|Update Partially Complete|Korvane updated to 2025.3.0, but failed to restart "
                         "dashboard: Python not found at *"),
                   shows(VANTOR_PROMPT)},
       .lines = {KORVANE_ASKED},
       .pip = {KORVANE_INSTALL},
       .korvane_requests = 1,
       .vantor_requests = 1});
  add({.name = "DevChannelOffersAReinstallWhenTheVersionIsUnknown",
       .channel = ReleaseChannel::Dev,
       .backend = true,
       .arrange = korvane_not_installed,
       .dialogs = {accepts(
                       "info|Dev Channel Update|You are on the dev channel.\n\nCurrently installed: unknown\n\nThis "
                       "will reinstall Korvane from the latest commit on GitHub.\n\nWould you like to update "
                       "now?|Update Now,Cancel"),
                   shows("info|Update Complete|Korvane has been updated to the latest dev version.|OK"),
                   shows(VANTOR_PROMPT)},
       .lines = {"INFO User requested update to version dev", "INFO Update completed successfully"},
       .pip = {{"install", "--force-reinstall", "{archive}"}},
       .korvane_requests = 0,
       .vantor_requests = 1});
  add({.name = "DevChannelDeclined",
       .channel = ReleaseChannel::Dev,
       .dialogs = {shows("info|Dev Channel Update|You are on the dev channel.\n\nCurrently installed: 2025.2.0\n\n*"),
                   shows(VANTOR_PROMPT)},
       .korvane_requests = 0,
       .vantor_requests = 1});
  // On the dev channel a failed detection is only the unknown version, with no log line.
  add({.name = "DevChannelWithAnInterpreterThatCannotRun",
       .channel = ReleaseChannel::Dev,
       .arrange = interpreter_cannot_run,
       .dialogs = {shows("info|Dev Channel Update|You are on the dev channel.\n\nCurrently installed: unknown\n\n*")},
       .lines = {"WARN Could not detect installed korvane-vantor version: *"},
       .korvane_requests = 0,
       .vantor_requests = 0});
  add({.name = "CoreToolNotInstalled",
       .arrange = korvane_not_installed,
       .dialogs = {shows("error|Update Check Failed|Korvane is not installed|OK"), shows(VANTOR_PROMPT)},
       .korvane_requests = 0,
       .vantor_requests = 1});
  add({.name = "IndexCheckFails",
       .arrange = [](CheckWorld& w) { w.ops.index.set_route(KORVANE_JSON, 500, "<html>down</html>", "text/html"); },
       .dialogs = {shows("error|Update Check Failed|Failed to check for updates: Failed to parse PyPI response for "
                         "korvane|OK"),
                   shows(VANTOR_PROMPT)},
       .lines = {"WARN Update check failed: Failed to parse PyPI response for korvane"},
       .korvane_requests = 1,
       .vantor_requests = 1});
  // The user tree's interpreter is there but cannot be run: neither version can be read.
  add({.name = "InterpreterCannotRun",
       .arrange = interpreter_cannot_run,
       .dialogs = {shows("error|Update Check Failed|Could not detect installed version: Failed to run korvane "
                         "version|OK")},
       .lines = {"WARN Could not detect installed version: Failed to run korvane version",
                 "WARN Could not detect installed korvane-vantor version: *"},
       .korvane_requests = 0,
       .vantor_requests = 0});

  // --- the backend package, the core tool up to date ---
  add({.name = "BackendPartialSuccessIsAWarning",
       .backend = true,
       .arrange =
           [](CheckWorld& w) {
             w.korvane_current();
             w.ops.pip_breaks_python();
           },
       .dialogs = {shows(KORVANE_CURRENT), accepts(VANTOR_PROMPT),
                   shows("warning|Update Partially Complete|Vantor updated to 2025.3.0, but failed to restart backend: "
                         "Python not found at *")},
       .lines = {VANTOR_ASKED},
       .pip = {VANTOR_INSTALL},
       .korvane_requests = 1,
       .vantor_requests = 2});
  add({.name = "BackendStopFails",
       .backend = true,
       .stop_hangs = true,
       .arrange = korvane_current,
       .dialogs = {shows(KORVANE_CURRENT), accepts(VANTOR_PROMPT),
                   shows("error|Update Failed|Failed to stop backend: " + STOP_TIMEOUT + "|OK")},
       .lines = {VANTOR_ASKED},
       .korvane_requests = 1,
       .vantor_requests = 1});
  add({.name = "BackendInstallFails",
       .backend = true,
       .arrange =
           [](CheckWorld& w) {
             w.korvane_current();
             w.ops.pip_fails();
           },
       .dialogs = {shows(KORVANE_CURRENT), accepts(VANTOR_PROMPT),
                   shows("error|Update Failed|Failed to update Korvane Vantor: pip install korvane-vantor failed: *")},
       .lines = {VANTOR_ASKED},
       .pip = {VANTOR_INSTALL},
       .korvane_requests = 1,
       .vantor_requests = 2});
  // Only a version-less dist-info of the backend is left: the heal runs under the guard
  // this action holds (never deferred), and what remains is a WARN line.
  add({.name = "BackendVersionUndeterminedIsOnlyAWarning",
       .arrange =
           [](CheckWorld& w) {
             w.korvane_current();
             const fs::path site = testworld::site_packages(w.ops.user_tree());
             fs::remove_all(site / "korvane_vantor-2025.2.0.dist-info");
             testsupport::write_file(site / "korvane_vantor-2025.1.0.dist-info" / "METADATA",
                                     "Metadata-Version: 2.1\nName: korvane-vantor\n");
           },
       .dialogs = {shows(KORVANE_CURRENT)},
       .lines = {"WARN korvane-vantor is not installed"},
       .korvane_requests = 1,
       .vantor_requests = 0,
       .also =
           [](CheckWorld& w, const Capture& cap) {
             EXPECT_FALSE(
                 fs::exists(testworld::site_packages(w.ops.user_tree()) / "korvane_vantor-2025.1.0.dist-info"));
             EXPECT_FALSE(cap.contains(Level::Info, "deferring the dist-info heal"));
           }});
  return cases;
}

class TrayCheckForUpdatesPackages : public ::testing::TestWithParam<PackageCase> {};

TEST_P(TrayCheckForUpdatesPackages, Outcome) {
  SKIP_UNLESS_ENGLISH();
  const PackageCase& c = GetParam();
  opstest::WorldOptions options;
  options.settings.release_channel = c.channel;
  if (c.stop_hangs) options.timings.stop_wait = 300ms;
  CheckWorld w(options);
  if (c.stop_hangs) w.ops.backend_faults(R"({"ignore_sigterm": true})");
  if (c.backend) w.ops.start_backend();
  if (c.arrange) c.arrange(w);
  w.ui->expect(c.dialogs);

  Capture cap;
  w.run();
  EXPECT_THAT(w.ui->take_problems(), ::testing::IsEmpty());
  std::vector<std::string> expected{UP_TO_DATE_LINE};
  expected.insert(expected.end(), c.lines.begin(), c.lines.end());
  expect_lines(lines(cap), expected);
  EXPECT_EQ(w.pip_calls(), c.pip);
  EXPECT_EQ(w.ops.index.hits(KORVANE_JSON), c.korvane_requests);
  EXPECT_EQ(w.ops.index.hits(VANTOR_JSON), c.vantor_requests);
  EXPECT_TRUE(w.guard_free());
  if (c.also) c.also(w, cap);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrayCheckForUpdatesPackages, ::testing::ValuesIn(package_cases()),
                         [](const ::testing::TestParamInfo<PackageCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
