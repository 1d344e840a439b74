// The background update checker against the local package index and a local update
// feed, with a schedule of milliseconds: one pass per period, the pass that ends after an
// installable desktop update, the package-manager hint, the dev channel, the tray-less
// hints and the deferred heal.
#include "startup/update_checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_update/app_update.h"
#include "control/ops/guard.h"
#include "json/json.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "update/install_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logging::Level;
using logging::testing::Capture;
using Clock = std::chrono::steady_clock;

constexpr const char* MENU_HINT = "Open the tray menu and choose \"Check for Updates\" to update.";
constexpr const char* CLI_HINT =
    "No system tray was detected. Run `korvane-desktop update` from a terminal to update.";
constexpr const char* PM_HINT = "Update it through your system package manager.";
constexpr const char* MANUAL_HINT = "This install cannot update itself; install the new version yourself.";

// The index offers 2025.3.0 of both packages (and 2025.4.0b1 of the backend); the
// feed at /latest.json is scripted per test.
struct CheckerWorld {
  explicit CheckerWorld(const fs::path& resources = testworld::resources_dir()) : world(resources) {
    index.add_file("korvane", "2025.3.0", "korvane-2025.3.0-py3-none-any.whl");
    index.set_info_version("korvane", "2025.3.0");
    index.add_file("korvane-vantor", "2025.3.0", "korvane_vantor-2025.3.0-py3-none-any.whl");
    index.add_file("korvane-vantor", "2025.4.0b1", "korvane_vantor-2025.4.0b1-py3-none-any.whl");
    index.set_info_version("korvane-vantor", "2025.3.0");
    state = installtest::make_state(
        std::make_shared<update::UpdateChecker>(update::CheckerOptions{index.base_url(), 10000ms}));
    world.app.manage(state);
  }

  void offer_desktop(const std::string& version) {
    index.set_route("/latest.json", 200,
                    R"({"version":")" + version +
                        R"(","platforms":{"linux-x86_64":{"url":"http://127.0.0.1:1/u.tar.gz","signature":"x"}}})");
  }
  void desktop_up_to_date() { index.set_route("/latest.json", 204, ""); }

  // The application's updater, reading the local feed.
  app_update::UpdaterFactory feed() {
    return [this](const framework::AppHandle& app) {
      {
        std::lock_guard lock(mu);
        pass_starts.push_back(Clock::now());
      }
      auto base = framework::updater::Updater::from_app(app);
      if (!base) return base;
      auto config = base->config();
      config.endpoints = {index.base_url() + "/latest.json"};
      config.platform = framework::updater::Platform{"linux", "x86_64", std::nullopt};
      return framework::updater::Updater::create(std::move(config));
    };
  }

  startup::tasks::UpdateCheckerOptions options(app_update::BlockedProbe blocked = [] {
    return std::optional<std::string_view>();
  }) {
    startup::tasks::UpdateCheckerOptions o;
    o.make_updater = feed();
    o.blocked = std::move(blocked);
    // The test program is no installation of the application; the test of that case
    // takes the real probe.
    o.refused = [](const framework::updater::Updater&) { return std::optional<std::string>(); };
    return o;
  }

  // "title | body" of every notification so far.
  std::vector<std::string> notifications() const {
    std::vector<std::string> out;
    for (const auto& n : world.backend->journal_of("notify")) {
      const auto& o = n.as_object();
      out.push_back(o.find("title")->as_string() + " | " + o.find("body")->as_string());
    }
    return out;
  }
  std::size_t passes() {
    std::lock_guard lock(mu);
    return pass_starts.size();
  }

  testworld::IndexServer index;
  installtest::AppWorld world;
  std::shared_ptr<AppState> state;
  std::mutex mu;
  std::vector<Clock::time_point> pass_starts;
};

std::string desktop_notice(const std::string& hint) {
  return "Korvane Vantor Update Available | Version 9.9.9 is available (you have 1.1.3). " + hint;
}

TEST(BackgroundUpdateChecker, OnePassPerPeriodEachEndingAfterAnInstallableDesktopUpdate) {
  CheckerWorld w;
  w.world.install_user_tree(testworld::resources_tree());
  w.offer_desktop("9.9.9");
  auto options = w.options();
  options.first_delay = 200ms;
  options.period = 700ms;
  Capture cap;
  const auto start = Clock::now();
  auto stop = startup::tasks::spawn_update_checker(w.world.app, w.state, true, options);

  const auto deadline = start + 20s;
  while (w.passes() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  stop.request_stop();
  ASSERT_TRUE(runtime::wait_idle(20s));
  ASSERT_GE(w.passes(), 3u);

  // Pass k starts no earlier than delay + k periods after the start (a fixed rate from
  // the first tick), and not much later.
  for (std::size_t k = 0; k < 3; ++k) {
    const auto due = start + options.first_delay + k * options.period;
    EXPECT_GE(w.pass_starts[k], due) << "pass " << k;
    EXPECT_LT(w.pass_starts[k], due + 600ms) << "pass " << k;
  }
  // The application can install its update: only the desktop notification, every pass.
  EXPECT_EQ(w.notifications(), std::vector<std::string>(w.passes(), desktop_notice(MENU_HINT)));
  EXPECT_EQ(w.index.hits("/pypi/korvane/json"), 0);
  EXPECT_EQ(w.index.hits("/pypi/korvane-vantor/json"), 0);
  EXPECT_TRUE(cap.contains(Level::Info, "Desktop update available in background: 9.9.9 (current: 1.1.3)"));
}

TEST(BackgroundUpdateChecker, BlockedDesktopUpdatePointsToThePackageManagerAndThePackagesRun) {
  CheckerWorld w;
  w.world.install_user_tree(testworld::resources_tree());
  w.offer_desktop("9.9.9");
  // A Debian package whose dpkg is not on PATH.
  auto options = w.options([] {
    return app_update::self_update_blocked(framework::updater::BundleType::Deb, [](std::string_view) { return false; });
  });
  Capture cap;
  startup::tasks::update_check_pass(w.world.app, *w.state, true, options);
  EXPECT_EQ(w.notifications(),
            (std::vector<std::string>{
                desktop_notice(PM_HINT),
                std::string("Korvane Update Available | Korvane 2025.3.0 (stable) is available (you have 2025.2.0). ") +
                    MENU_HINT,
                std::string("Korvane Vantor Update Available | Korvane Vantor 2025.3.0 is available (you have "
                            "2025.2.0). ") +
                    MENU_HINT,
            }));
  EXPECT_EQ(w.index.hits("/pypi/korvane/json"), 1);
  EXPECT_EQ(w.index.hits("/pypi/korvane-vantor/json"), 1);
  EXPECT_TRUE(cap.contains(Level::Info, "Update available: 2025.2.0 -> 2025.3.0 (installed: 2025.2.0)"));
  EXPECT_TRUE(cap.contains(Level::Info, "Vantor update available: 2025.2.0 -> 2025.3.0 (installed: 2025.2.0)"));
}

// An installation the updater may not replace (here the test program's directory, which
// holds no install marker) is treated like a blocked one: its own hint, and the packages run.
TEST(BackgroundUpdateChecker, AnInstallationThatCannotBeReplacedSaysSoAndThePackagesRun) {
  CheckerWorld w;
  w.world.install_user_tree(testworld::resources_tree());
  w.offer_desktop("9.9.9");
  auto options = w.options();
  options.refused = nullptr;  // the real probe
  Capture cap;
  startup::tasks::update_check_pass(w.world.app, *w.state, true, options);
  ASSERT_EQ(w.notifications().size(), 3u);
  EXPECT_EQ(w.notifications()[0], desktop_notice(MANUAL_HINT));
  EXPECT_EQ(w.index.hits("/pypi/korvane/json"), 1);
  EXPECT_EQ(w.index.hits("/pypi/korvane-vantor/json"), 1);
  EXPECT_TRUE(cap.contains(Level::Info, "This install cannot update itself: \""));
  EXPECT_TRUE(cap.contains(Level::Info, "is not a directory of this application alone: it holds no "
                                        "\".korvane-desktop-install\" marker"));
}

TEST(BackgroundUpdateChecker, DevChannelSkipsTheCoreToolAndNoTrayMeansTheCommandLineHint) {
  CheckerWorld w;
  w.world.install_user_tree(testworld::resources_tree());
  {
    auto s = w.state->settings.write();
    s->release_channel = settings::ReleaseChannel::Dev;
    s->backend = settings::Backend::VantorBeta;
    s->check_updates = false;  // not consulted
  }
  w.desktop_up_to_date();
  auto options = w.options();
  Capture cap;
  startup::tasks::update_check_pass(w.world.app, *w.state, false, options);
  // The updater cannot be made: the package checks still run.
  options.make_updater = [](const framework::AppHandle&) -> util::Result<framework::updater::Updater> {
    return util::fail("no endpoints");
  };
  startup::tasks::update_check_pass(w.world.app, *w.state, false, options);

  EXPECT_TRUE(cap.contains(Level::Debug, "Desktop app is up to date (background check)"));
  EXPECT_TRUE(cap.contains(Level::Debug, "Updater not available for background check: no endpoints"));
  EXPECT_EQ(cap.count(Level::Debug, "Dev channel: skipping background update check"), 2u);
  EXPECT_EQ(w.index.hits("/pypi/korvane/json"), 0);
  EXPECT_EQ(w.index.hits("/pypi/korvane-vantor/json"), 2);
  const std::string vantor =
      std::string("Korvane Vantor Update Available | Korvane Vantor 2025.4.0b1 is available (you have 2025.2.0). ") +
      CLI_HINT;
  EXPECT_EQ(w.notifications(), (std::vector<std::string>{vantor, vantor}));
  EXPECT_EQ(cap.count(Level::Warn), 0u);
}

// A backend whose version can only be read after the dist-info heal: while another
// sequence holds the guard the check is skipped (nothing healed); once the guard is free
// the heal runs under it.
TEST(BackgroundUpdateChecker, AHealNeededWhileTheGuardIsHeldSkipsTheBackend) {
  testsupport::TempDir resources{"kvuc"};
  testworld::make_bare_venv(resources / "python");
  CheckerWorld w{resources.path()};
  w.world.install_user_tree(resources / "python");
  const fs::path stale = testworld::site_packages(w.world.user_tree()) / "korvane_vantor-2025.3.0.dist-info";
  testsupport::write_file(stale / "METADATA", "Metadata-Version: 2.1\nName: korvane-vantor\n");

  Capture cap;
  {
    auto other = control::ops::UpdateGuard::try_acquire(w.state->update_in_progress);
    ASSERT_TRUE(other);
    update::check_and_notify_vantor(*w.state->update_checker, w.world.app, settings::Backend::VantorStable, true);
    EXPECT_TRUE(cap.contains(
        Level::Debug, "vantor version undeterminable while an update sequence is in flight; skipping update check"));
    EXPECT_TRUE(fs::exists(stale)) << "no heal while the guard is held";
    EXPECT_TRUE(w.state->update_in_progress->load());
  }
  update::check_and_notify_vantor(*w.state->update_checker, w.world.app, settings::Backend::VantorStable, true);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(cap.contains(Level::Debug, "korvane-vantor is not installed; skipping update check"));
  EXPECT_FALSE(w.state->update_in_progress->load());
  EXPECT_EQ(w.index.hits("/pypi/korvane-vantor/json"), 0);
  EXPECT_TRUE(w.notifications().empty());
}

}  // namespace
