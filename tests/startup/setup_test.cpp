// The setup hook with its outside steps replaced (the tree refresh, the control server,
// the tray, the long-running tasks and the initial dashboard are recorded instead): the
// settings it saves, the login item it aligns, what it hands the tasks, and when it
// opens the dashboard.
#include "startup/setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "framework/fixture.h"
#include "logging/log.h"
#include "support/test_support.h"
#include "support/test_world.h"

namespace {

namespace fs = std::filesystem;
using logging::Level;
using logging::testing::Capture;
using platform::python_env::RefreshReason;
using settings::Backend;
using testsupport::ScopedEnv;

// Gives each test a home directory of its own and runs the real setup with recording steps. Member
// order matters: the variables and paths are built from home_, and as members are destroyed in
// reverse, the environment is restored before the directory goes.
class SetupTest : public ::testing::Test {
 protected:
  testsupport::TempDir home_{"kvsu"};
  ScopedEnv home_env_{"HOME", home_.path().string()};
  // Unset, so that the data directory follows from HOME; data_ below spells out that default
  // place.
  ScopedEnv data_env_{"XDG_DATA_HOME", std::nullopt};
  // The login item is written below this directory, which the login item test deletes and replaces
  // freely.
  ScopedEnv config_env_{"XDG_CONFIG_HOME", (home_ / "config").string()};
  ScopedEnv resources_env_{framework::RESOURCE_DIR_ENV, testworld::resources_dir().string()};
  // Sets PATH to the value it already has, so that the old value comes back after the test even if
  // a setup changes it.
  ScopedEnv path_env_{"PATH", std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt};
  testworld::ScrubbedProcessEnv scrubbed_;
  const fs::path data_ = home_ / ".local/share/io.korvane.desktop";
  const fs::path settings_file_ = data_ / "settings.json";

  // What the replaced steps saw in the latest run.
  struct Seen {
    std::vector<RefreshReason> refreshes;
    int control_servers = 0;
    int trays = 0;
    // Empty means that the tasks were never spawned, which is different from being spawned with
    // false.
    std::optional<bool> reinstall;
    std::optional<bool> tray_ok;
    std::vector<std::uint16_t> opened;
    std::shared_ptr<AppState> state;
  };
  Seen seen_;
  // Read when setup calls the tray step, so a test sets it before run().
  bool tray_works_ = true;
  std::shared_ptr<framework::HeadlessBackend> backend_;
  std::optional<framework::AppHandle> app_;

  // The steps keep a pointer to this fixture and write to seen_ without a lock. They start nothing
  // and return at once.
  startup::SetupSeams seams() {
    startup::SetupSeams s;
    s.ensure_user_python = [this](const framework::AppHandle&, RefreshReason reason) {
      seen_.refreshes.push_back(reason);
      return util::Status{};
    };
    s.spawn_control_server = [this](const framework::AppHandle&) { ++seen_.control_servers; };
    s.create_tray = [this](const framework::AppHandle&, const std::shared_ptr<AppState>&) {
      ++seen_.trays;
      return tray_works_;
    };
    s.spawn_tasks = [this](const framework::AppHandle&, const std::shared_ptr<AppState>& state, bool reinstall,
                           bool tray_ok) {
      seen_.reinstall = reinstall;
      seen_.tray_ok = tray_ok;
      seen_.state = state;
    };
    s.open_dashboard_on_start = [this](const framework::AppHandle&, const std::shared_ptr<AppState>&,
                                       std::uint16_t port) { seen_.opened.push_back(port); };
    return s;
  }

  // The state that setup registered refers back to its application through the backend
  // manager; the process would keep both for good. A test ends the cycle by giving the
  // state the manager of an application of its own.
  void release_state() {
    // Nothing to release before the first run, or when setup failed before it registered a state.
    if (!app_) return;
    auto state = app_->try_state<AppState>();
    if (!state) return;
    auto other = korvane::daemon::DaemonManager::create(framework::AppHandle::create(fwtest::context()),
                                                         state->settings.snapshot());
    // The assignment drops the old manager and its hold on app_. The new one's application does
    // not hold this state, so no new cycle arises.
    if (other) state->daemon = std::move(*other);
  }
  // Covers the last application of a test; the ones before it are released when the next is made.
  void TearDown() override { release_state(); }

  // One setup of a fresh application (the state can be registered once per application).
  util::Status run(std::optional<Backend> backend_override = std::nullopt, bool no_open_dashboard = false) {
    // Has to come before app_ is replaced, because the state is reached through the old
    // application.
    release_state();
    seen_ = {};
    backend_ = fwtest::headless();
    app_ = fwtest::handle_with(backend_);
    const auto& ctx = app_->context();
    // Configured before setup, which aligns the login item and needs to know the entry it is to
    // write.
    app_->autostart().configure(framework::AutostartConfig{ctx.config.identifier, ctx.package_info.name,
                                                           app_->process().executable, {"--no-open-dashboard"}});
    return startup::setup(*app_, backend_override, no_open_dashboard, seams());
  }

  // The members are raw JSON and bring their own leading comma, or are empty. For example
  // ",\"open_on_start\":true" gives {"port":7001,"launch_at_startup":false,"open_on_start":true}.
  void settings(const std::string& members, bool launch_at_startup = false) {
    testsupport::write_file(settings_file_, std::string("{\"port\":7001,\"launch_at_startup\":") +
                                                (launch_at_startup ? "true" : "false") + members + "}\n");
  }
  std::optional<Backend> saved_backend() const {
    // A name before :: is not looked up among functions, so this means the namespace although the
    // fixture has a method called settings. An unreadable file gives nullopt, which then differs
    // from any expected backend.
    auto s = settings::peek_settings_file(settings_file_);
    return s ? std::optional(s->backend) : std::nullopt;
  }
  // Needs an application whose login item is configured, as the path is dereferenced unchecked.
  fs::path autostart_entry() const { return *app_->autostart().entry_path(); }
};

TEST_F(SetupTest, BackendOverrideAndTheClassicMigration) {
  struct Case {
    const char* name;
    std::string stored;  // the backend member of settings.json
    std::optional<Backend> override;
    RefreshReason reason;
    bool saved;                   // settings.json rewritten
    Backend backend;              // then holding this backend
    bool reinstall;
    std::optional<std::string> line;  // the CLI override line
  };
  // Formatted rather than written out, so the expected log lines follow the spelling that the
  // program uses.
  const std::string stable = fmt::format("{}", Backend::VantorStable);
  const std::string beta = fmt::format("{}", Backend::VantorBeta);
  // The migration comes before the override: a stored classic first becomes stable, and the
  // override is compared with that. So the last case logs a switch from stable to beta, not from
  // classic. A reinstall is asked for when the override changes the backend; the migration alone
  // does not ask for one.
  const std::vector<Case> cases = {
      {"no override", ",\"backend\":\"vantor_stable\"", std::nullopt, RefreshReason::Startup, false,
       Backend::VantorStable, false, std::nullopt},
      {"an override equal to the saved backend", ",\"backend\":\"vantor_beta\"", Backend::VantorBeta,
       RefreshReason::Startup, false, Backend::VantorBeta, false, std::nullopt},
      {"an override that differs", ",\"backend\":\"vantor_stable\"", Backend::VantorBeta, RefreshReason::Startup,
       true, Backend::VantorBeta, true, "CLI override: switching backend from " + stable + " to " + beta},
      {"the classic backend", ",\"backend\":\"classic\"", std::nullopt, RefreshReason::ClassicMigration, true,
       Backend::VantorStable, false, std::nullopt},
      {"the classic backend and an override", ",\"backend\":\"classic\"", Backend::VantorBeta,
       RefreshReason::ClassicMigration, true, Backend::VantorBeta, true,
       "CLI override: switching backend from " + stable + " to " + beta},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, since the run before may have saved another backend.
    settings(c.stored);
    const std::string before = testsupport::read_file(settings_file_);
    Capture cap;
    ASSERT_TRUE(run(c.override));
    EXPECT_EQ(seen_.refreshes, std::vector<RefreshReason>{c.reason});
    // Compares contents. In the cases that save, the backend member itself changes, so a save
    // cannot go unnoticed.
    EXPECT_EQ(testsupport::read_file(settings_file_) != before, c.saved);
    EXPECT_EQ(saved_backend(), c.backend);
    // The running state has to agree with the file, or the tasks would work with the old backend.
    EXPECT_EQ(seen_.state->settings.read()->backend, c.backend);
    EXPECT_EQ(seen_.reinstall, c.reinstall);
    EXPECT_EQ(cap.count(Level::Info, "CLI override"), c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_TRUE(cap.contains(Level::Info, *c.line));
    }
    // Registered before the control server starts, which finds it.
    EXPECT_EQ(app_->try_state<AppState>(), seen_.state);
    EXPECT_EQ(seen_.control_servers, 1);
  }

}

// The setting decides and the entry follows it; trouble with the entry is a warning and setup
// still succeeds.
TEST_F(SetupTest, TheLoginItemFollowsTheSetting) {
  struct Case {
    const char* name;
    bool launch_at_startup;
    // Puts the entry's surroundings into the state that setup is to find.
    std::function<void(const fs::path& entry)> arrange;
    bool entry_after;
    std::optional<std::string> warning;
  };
  // In the third case a directory stands at the entry's path, so the query fails and the directory
  // stays, which is why an entry is expected afterwards. In the fourth the configuration directory
  // is a link to nowhere, so no entry can be written below it.
  const std::vector<Case> cases = {
      {"wanted and missing: created", true, [](const fs::path&) {}, true, std::nullopt},
      {"not wanted but there: removed", false,
       [](const fs::path& entry) { testsupport::write_file(entry, "[Desktop Entry]\nType=Application\n"); }, false,
       std::nullopt},
      {"the state cannot be read: nothing changes", false,
       [](const fs::path& entry) { fs::create_directories(entry); }, true, "Failed to query autostart state: "},
      {"it cannot be set (a dangling link in place of the configuration directory)", true,
       [this](const fs::path& entry) { fs::create_symlink(home_ / "nowhere", entry.parent_path().parent_path()); },
       false, "Failed to set autostart to true: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left. The dangling link needs this name free, and remove_all
    // deletes a link itself without following it.
    fs::remove_all(home_ / "config");
    settings("", c.launch_at_startup);
    // The entry's path is known once the application is assembled.
    release_state();
    backend_ = fwtest::headless();
    // This application serves to learn the entry's path. run() below makes another one, which
    // arrives at the same path because the environment and the configuration are the same.
    app_ = fwtest::handle_with(backend_);
    const auto& ctx = app_->context();
    app_->autostart().configure(framework::AutostartConfig{ctx.config.identifier, ctx.package_info.name,
                                                           app_->process().executable, {"--no-open-dashboard"}});
    const fs::path entry = autostart_entry();
    c.arrange(entry);
    const std::string before = testsupport::read_file(settings_file_);
    Capture cap;
    ASSERT_TRUE(run());
    // exists follows links, so a path below the dangling link counts as missing.
    EXPECT_EQ(fs::exists(entry), c.entry_after);
    if (c.warning) {
      // The expected text stops before the system's reason, which is not compared.
      EXPECT_EQ(cap.count(Level::Warn, *c.warning), 1u);
    } else {
      EXPECT_EQ(cap.count(Level::Warn, "autostart"), 0u);
    }
    EXPECT_EQ(testsupport::read_file(settings_file_), before) << "the settings are not saved";
  }
}

// The flag wins over everything. Without it the dashboard opens when open_on_start is set or when
// there is no tray.
TEST_F(SetupTest, WhenTheDashboardOpensAtStart) {
  struct Case {
    const char* name;
    bool tray;
    bool open_on_start;
    bool flag;
    bool opens;
    // Null when neither line may appear, as with a working tray and open_on_start false.
    const char* line;  // the only dashboard line, if any
  };
  const std::vector<Case> cases = {
      {"tray, open_on_start false", true, false, false, false, nullptr},
      {"tray, open_on_start true", true, true, false, true, "Opening backend in browser on startup"},
      {"no tray: opens anyway", false, false, false, true, "Opening backend in browser on startup"},
      {"the flag with a tray", true, true, true, false, "Browser opening suppressed by --no-open-dashboard flag"},
      {"the flag without a tray", false, false, true, false, "Browser opening suppressed by --no-open-dashboard flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings(c.open_on_start ? ",\"open_on_start\":true" : ",\"open_on_start\":false");
    tray_works_ = c.tray;
    Capture cap;
    ASSERT_TRUE(run(std::nullopt, c.flag));
    EXPECT_EQ(seen_.trays, 1);
    EXPECT_EQ(seen_.tray_ok, c.tray);
    // 7001 is the port that settings() writes. Comparing the whole list also catches a second
    // opening.
    EXPECT_EQ(seen_.opened, c.opens ? std::vector<std::uint16_t>{7001} : std::vector<std::uint16_t>{});
    // Counts both lines together: a sum of 1, along with 1 for the expected line, means that the
    // other did not appear.
    const std::size_t lines = cap.count(Level::Info, "Opening backend in browser on startup") +
                              cap.count(Level::Info, "Browser opening suppressed by --no-open-dashboard flag");
    EXPECT_EQ(lines, c.line ? 1u : 0u);
    if (c.line) {
      EXPECT_EQ(cap.count(Level::Info, c.line), 1u);
    }
  }
}

TEST_F(SetupTest, OnlyAFailedStateEndsIt) {
  // A configuration directory that cannot be made: the state cannot be created.
  testsupport::write_file(home_ / "blocker", "");
  // The parent of this directory is a regular file, so creating it fails whatever rights the test
  // runs with, which permission bits would not ensure for root.
  settings(",\"config_dir\":\"" + (home_ / "blocker" / "cfg").string() + "\"");
  auto status = run();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            "Failed to create config directory \"" + (home_ / "blocker" / "cfg").string() + "\"");
  EXPECT_FALSE(app_->try_state<AppState>());
  EXPECT_EQ(seen_.control_servers, 0);
  EXPECT_EQ(seen_.trays, 0);
  // Empty, not false: setup ended before it reached the tasks.
  EXPECT_FALSE(seen_.reinstall);

  // A failing tree refresh is only logged.
  settings("");
  // Made after the failed setup, so the errors of that run are not counted.
  Capture cap;
  // Replaces one step and keeps the others. The lines below prepare the application by hand
  // because run() passes its own seams. They leave seen_ as it was, so it says nothing certain
  // about this setup alone.
  startup::SetupSeams s = seams();
  s.ensure_user_python = [](const framework::AppHandle&, RefreshReason) { return util::Status(util::fail("no disk")); };
  release_state();
  backend_ = fwtest::headless();
  app_ = fwtest::handle_with(backend_);
  ASSERT_TRUE(startup::setup(*app_, std::nullopt, true, s));
  EXPECT_EQ(cap.count(Level::Error, "Failed to set up user Python: no disk"), 1u);
  // The state is registered although the refresh failed, so the rest of the program can still run.
  EXPECT_TRUE(app_->try_state<AppState>());
}

}  // namespace
