// The installs of update::UpdateChecker against a scripted pip: a `pip` module in a venv
// made without pip records every command line and fails the way pip does while the
// backend's dist-info has no RECORD file. The repair really re-copies the user tree from
// the resources (a copy of the same venv), which brings RECORD back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "logging/log.h"
#include "update/checker.h"
#include "update/install/install.h"
#include "update/install_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logging::Level;
using logging::testing::Capture;
using settings::Backend;
using settings::ReleaseChannel;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

// Appends its arguments to KV_FAKE_PIP_DIR/calls (one line, fields split by 0x1f); fails
// like pip when korvane-vantor's dist-info has lost RECORD; else succeeds.
constexpr const char* FAKE_PIP = R"PY(
import os, sys
d = os.environ["KV_FAKE_PIP_DIR"]
with open(os.path.join(d, "calls"), "a") as f:
    f.write("\x1f".join(sys.argv[1:]) + "\n")
site = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
dist = os.path.join(site, "korvane_vantor-2025.2.0.dist-info")
if os.path.isdir(dist) and not os.path.exists(os.path.join(dist, "RECORD")):
    sys.stderr.write("error: uninstall-no-record-file\n\n"
                     "x Cannot uninstall korvane-vantor 2025.2.0\n"
                     "> The package's contents are unknown: no RECORD file was found for korvane-vantor.\n")
    sys.exit(1)
print("Successfully installed")
)PY";

// RECORD is left empty because the scripted pip tests only whether it exists. For the backend,
// dir_name has to be the exact directory name written in FAKE_PIP; with another name the script
// would find no dist-info and succeed every time.
void write_dist_info(const fs::path& site, const std::string& dir_name, const std::string& name,
                     const std::string& version) {
  testsupport::write_file(site / dir_name / "METADATA",
                          "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n");
  testsupport::write_file(site / dir_name / "RECORD", "");
}

// Member order matters here. The directories and the index are declared before world_ and
// checker_, which use their paths and URLs, so they are built first and destroyed last. world_ is
// optional because it can be made only after SetUp has filled the resources.
class FakePipInstall : public ::testing::Test {
 protected:
  // The order is fixed: the resources tree is completed first, then the world is pointed at it,
  // and last the tree is copied to the user's place. Anything written to the resources after that
  // copy would reach the user tree only through a repair.
  void SetUp() override {
    const fs::path tree = resources_ / "python";
    testworld::make_bare_venv(tree);
    const fs::path site = testworld::site_packages(tree);
    testsupport::write_file(site / "pip" / "__init__.py", "");
    // "python -m pip" runs a package's __main__.py, so this file is what every pip call of the
    // installs ends up in.
    testsupport::write_file(site / "pip" / "__main__.py", FAKE_PIP);
    write_dist_info(site, "korvane-2025.2.0.dist-info", "korvane", "2025.2.0");
    write_dist_info(site, "korvane_vantor-2025.2.0.dist-info", "korvane-vantor", "2025.2.0");

    // The scripted pip downloads nothing, so these entries matter only to the checker's own index
    // queries. The info version is what the stable line pins to.
    index_.add_file("korvane-vantor", "2025.3.0", "korvane_vantor-2025.3.0-py3-none-any.whl");
    index_.add_file("korvane-vantor", "2025.4.0b1", "korvane_vantor-2025.4.0b1-py3-none-any.whl");
    index_.set_info_version("korvane-vantor", "2025.3.0");

    // KV_FAKE_PIP_DIR is read by the script itself, so it has to reach the pip child process
    // through the environment.
    world_.emplace(resources_.path(), std::map<std::string, std::string>{
                                          {"KV_FAKE_PIP_DIR", calls_.path().string()},
                                          {"KORVANE_DESKTOP_DEV_ARCHIVE_URL", archive_url()},
                                      });
    world_->install_user_tree(tree);
  }

  std::string archive_url() const { return index_.base_url() + "/korvane/archive/dev.zip"; }

  // The same directory that FAKE_PIP inspects, but in the user tree; deleting RECORD here triggers
  // the failure while the resources keep their copy.
  fs::path user_vantor_dist_info() const {
    return testworld::site_packages(world_->user_tree()) / "korvane_vantor-2025.2.0.dist-info";
  }

  // Every pip command line so far, without the interpreter and "-m pip".
  std::vector<Args> calls() const { return testworld::read_pip_calls(calls_ / "calls"); }

  // Filtering by target lets tests compare the whole list exactly. Lines logged by other modules
  // during an install, such as the one about copying the bundled tree, are left out and have to be
  // looked up in the capture directly.
  static std::vector<std::string> messages(const Capture& cap, Level level) {
    std::vector<std::string> out;
    for (const auto& r : cap.records())
      if (r.level == level && r.target.rfind("korvane_desktop::update", 0) == 0) out.push_back(r.message);
    return out;
  }

  // Plays the bundled resources: the source of the first copy and of every repair.
  testsupport::TempDir resources_{"kvfr"};
  // Holds the "calls" file outside both Python trees, so a repair that replaces the user tree does
  // not erase the record.
  testsupport::TempDir calls_{"kvfc"};
  testworld::IndexServer index_;
  std::optional<installtest::AppWorld> world_;
  update::UpdateChecker checker_{update::CheckerOptions{index_.base_url(), 10s}};
};

// All cases share one user tree and one calls file, and they run in table order. Each expects its
// command line, its INFO lines and the number of index requests it causes.
TEST_F(FakePipInstall, CommandLinesOfEveryInstall) {
  const framework::AppHandle& app = world_->app;
  struct Case {
    const char* name;
    std::function<util::Status()> run;
    Args args;
    std::vector<std::string> info;
    // Requests for the backend's JSON page made by this case alone. Only the stable line needs
    // one, to learn the version to pin.
    int index_requests;
  } cases[] = {
      {"backend beta line: --pre, bare requirement, no index request",
       [&] { return checker_.install_vantor(app, Backend::VantorBeta); },
       {"install", "--upgrade", "--pre", "korvane-vantor"},
       {"Installing/upgrading korvane-vantor (Korvane Vantor (beta))", "korvane-vantor installed/upgraded successfully"},
       0},
      {"backend stable line: pinned to the index's stable version",
       [&] { return checker_.install_vantor(app, Backend::VantorStable); },
       {"install", "--upgrade", "korvane-vantor==2025.3.0"},
       {"Installing/upgrading korvane-vantor (Korvane Vantor (stable))",
        "Latest korvane-vantor version on PyPI (Korvane Vantor (stable)): 2025.3.0",
        "korvane-vantor installed/upgraded successfully"},
       1},
      {"core tool pinned", [&] { return checker_.update_to(app, "2025.3.0", ReleaseChannel::Stable); },
       {"install", "korvane==2025.3.0"},
       {"Updating Korvane to version 2025.3.0", "Korvane updated successfully"},
       0},
      {"core tool pinned on the beta channel", [&] { return checker_.update_to(app, "2025.4.0b1", ReleaseChannel::Beta); },
       {"install", "korvane==2025.4.0b1"},
       {"Updating Korvane to version 2025.4.0b1", "Korvane updated successfully"},
       0},
      {"version \"dev\" on the stable channel: the development branch",
       [&] { return checker_.update_to(app, "dev", ReleaseChannel::Stable); },
       {"install", "--force-reinstall", archive_url()},
       {"Installing Korvane from GitHub (dev channel)", "Korvane dev installed successfully from GitHub"},
       0},
      {"dev channel ignores the version", [&] { return checker_.update_to(app, "2025.3.0", ReleaseChannel::Dev); },
       {"install", "--force-reinstall", archive_url()},
       {"Installing Korvane from GitHub (dev channel)", "Korvane dev installed successfully from GitHub"},
       0},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The index's counter runs on across cases, hence the difference: the stable case is expected
    // to add 1, the others 0.
    const int before = index_.hits("/pypi/korvane-vantor/json");
    Capture cap;
    auto result = c.run();
    ASSERT_TRUE(result) << result.error().chain();
    auto all = calls();
    // The calls file is never cleared, so after case i it must hold i + 1 lines. That also proves
    // each install ran pip exactly once; a hidden retry in the third case would give 4 instead of
    // 3.
    ASSERT_EQ(all.size(), i + 1);
    EXPECT_EQ(all.back(), c.args);
    EXPECT_EQ(messages(cap, Level::Info), c.info);
    EXPECT_EQ(cap.count(Level::Warn), 0u);
    EXPECT_EQ(index_.hits("/pypi/korvane-vantor/json") - before, c.index_requests);
  }

  // A development-archive URL the program refuses (plain http off this machine) ends the
  // install before pip runs.
  testsupport::ScopedEnv refused("KORVANE_DESKTOP_DEV_ARCHIVE_URL", "http://example.com/korvane/archive/dev.zip");
  // The new URL takes the place of the one the world set. The count below must still be the 6 of
  // the table, which shows that no further pip run took place.
  auto result = checker_.update_to(app, "dev", ReleaseChannel::Dev);
  EXPECT_FALSE(result);
  EXPECT_EQ(calls().size(), std::size(cases));
}

TEST_F(FakePipInstall, StableLineFallsBackToAnUnpinnedUpgradeWhenTheIndexIsDown) {
  // A second checker aimed at a port where nothing is expected to listen, so the version lookup
  // fails. The pip run is unaffected, as the script needs no index.
  update::UpdateChecker offline(update::CheckerOptions{"http://127.0.0.1:" + std::to_string(testworld::free_port()), 5s});
  Capture cap;
  auto result = offline.install_vantor(world_->app, Backend::VantorStable);
  ASSERT_TRUE(result) << result.error().chain();
  // The requirement has no "==" part, unlike the pinned form of the stable case above.
  EXPECT_EQ(calls(), (std::vector<Args>{{"install", "--upgrade", "korvane-vantor"}}));
  EXPECT_EQ(messages(cap, Level::Warn),
            (std::vector<std::string>{"Could not resolve latest stable vantor version; falling back to unpinned "
                                      "upgrade (may not downgrade a beta): Failed to fetch PyPI info for "
                                      "korvane-vantor"}));
}

TEST_F(FakePipInstall, MissingRecordRepairsTheTreeAndRetriesOnce) {
  // Only the user's copy loses RECORD. The script then fails on every call until the repair copies
  // the tree again.
  fs::remove(user_vantor_dist_info() / "RECORD");

  Capture cap;
  auto result = checker_.install_vantor(world_->app, Backend::VantorBeta);
  ASSERT_TRUE(result) << result.error().chain();

  const Args args{"install", "--upgrade", "--pre", "korvane-vantor"};
  // Two identical lines: the run that failed and the retry after the repair, with nothing added to
  // the arguments.
  EXPECT_EQ(calls(), (std::vector<Args>{args, args}));
  auto info = messages(cap, Level::Info);
  std::vector<std::string> expected = {
      "Installing/upgrading korvane-vantor (Korvane Vantor (beta))",
      "pip install korvane-vantor failed: missing RECORD file; repairing the Python tree",
      "Repairing the Korvane install by re-copying the bundled Python tree",
      "korvane-vantor installed/upgraded successfully (after repairing the Python tree)",
  };
  EXPECT_EQ(info, expected);
  // This line comes from the copying code under another log target, so it is missing from the
  // exact list above and is checked separately.
  EXPECT_TRUE(cap.contains(Level::Info, "Copying bundled Python to user data directory"));
  EXPECT_TRUE(fs::exists(user_vantor_dist_info() / "RECORD")) << "the repair re-copied the tree";
}

TEST_F(FakePipInstall, FailedRepairEndsTheInstallWithoutASecondRun) {
  fs::remove(user_vantor_dist_info() / "RECORD");
  // Set only now, after SetUp has made the user tree, so the first copy worked and just the repair
  // finds no bundled Python.
  testsupport::ScopedEnv no_resources(framework::RESOURCE_DIR_ENV, (resources_ / "missing").string());

  Capture cap;
  // The core tool's update hits the same failure, because the script checks the backend's
  // dist-info whatever package is being installed.
  auto result = checker_.update_to(world_->app, "2025.3.0", ReleaseChannel::Stable);
  ASSERT_FALSE(result);
  // The outermost message names the repair, and the reason for its failure stays in the chain.
  // pip's own error text is not what the caller gets.
  EXPECT_EQ(result.error().message(), "Korvane repair failed");
  EXPECT_THAT(result.error().chain(), HasSubstr("Bundled Python not found at"));
  // One line only: without a repaired tree, a second run would fail in the same way.
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(cap.contains(Level::Info, "pip install failed: missing RECORD file; repairing the Python tree"));
}

TEST_F(FakePipInstall, OnlyTheUserTreeIsEverInstalledInto) {
  // Without a user tree the resources' interpreter would be chosen: refused up front,
  // before anything is logged or run.
  fs::remove_all(world_->user_tree());
  Capture cap;
  // Both installs run while this list is being built, before the first pass of the loop, and both
  // fall under the one capture.
  for (auto result : {checker_.install_vantor(world_->app, Backend::VantorBeta),
                      checker_.update_to(world_->app, "dev", ReleaseChannel::Dev)}) {
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().message(), StartsWith("Refusing to run pip with the bundled Python"));
  }
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(messages(cap, Level::Info), std::vector<std::string>{});

  // An attempt whose interpreter cannot be started fails as a start error.
  platform::PythonChoice missing{world_->user_python(), platform::PythonChoice::Tree::User};
  // The choice is marked as the user tree, so it gets past the refusal, but its interpreter went
  // away with the tree above. What remains is the failure to start a process.
  auto run = update::install::run_vantor_install(missing, false, std::nullopt);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "Failed to run pip install");
  // The reverse case: the resources tree is still in place, but the choice is marked Bundled, so
  // the result is the refusal and not a start error.
  auto dev = update::install::run_dev_install({resources_ / "python/bin/python3", platform::PythonChoice::Tree::Bundled},
                                              archive_url());
  ASSERT_FALSE(dev);
  EXPECT_THAT(dev.error().message(), StartsWith("Refusing to run pip with the bundled Python"));
  // Neither direct call reached the script either.
  EXPECT_TRUE(calls().empty());
}

}  // namespace
