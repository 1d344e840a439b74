// The installs with the real pip of a test-world tree, from the local package index and
// the development archive it serves. pip is slow, so each test covers a whole story.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "logging/log.h"
#include "platform/python_env/probe.h"
#include "update/checker.h"
#include "update/install/versions.h"
#include "update/install_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using logging::Level;
using logging::testing::Capture;
using settings::Backend;
using settings::ReleaseChannel;

// Used on both sides: the index serves the archive at this path, and the environment tells the
// program to fetch it from there.
constexpr const char* ARCHIVE_PATH = "/korvane/archive/dev.zip";

// index_ comes first because the environment of world_ and the options of checker_ are built from
// its URLs. pip reads PIP_INDEX_URL, so its package lookups go to the local index, and the
// checker's JSON queries go to the same server.
class RealPipInstall : public ::testing::Test {
 protected:
  void SetUp() override { world_.install_user_tree(testworld::resources_tree()); }

  // Asks the user tree's interpreter, independently of the checker. A probe that fails marks the
  // test as failed and yields no version, so callers can compare the result without handling an
  // error.
  std::optional<std::string> installed(std::string_view package) const {
    auto v = platform::python_env::probe::read_package_version(world_.user_python(), package);
    EXPECT_TRUE(v) << v.error().chain();
    return v ? *v : std::nullopt;
  }

  testworld::IndexServer index_;
  installtest::AppWorld world_{testworld::resources_dir(),
                               {{"PIP_INDEX_URL", index_.simple_url()},
                                {"KORVANE_DESKTOP_DEV_ARCHIVE_URL", index_.base_url() + ARCHIVE_PATH}}};
  update::UpdateChecker checker_{update::CheckerOptions{index_.base_url(), 30s}};
};

TEST_F(RealPipInstall, BetaLineTakesTheNewestPreReleaseAndTheStablePinMovesItBack) {
  for (const char* v : {"2025.2.0", "2025.3.0", "2025.4.0b1", "2025.4.0b2"}) index_.add_release("korvane-vantor", v);
  // The highest version of all, but yanked. pip passes over yanked releases unless one is pinned
  // exactly, so the beta line must stop at 2025.4.0b2.
  index_.add_release("korvane-vantor", "2025.5.0b1", /*yanked=*/true);
  index_.set_info_version("korvane-vantor", "2025.3.0");

  auto beta = checker_.install_vantor(world_.app, Backend::VantorBeta);
  ASSERT_TRUE(beta) << beta.error().chain() << index_.log();
  EXPECT_EQ(installed("korvane-vantor"), "2025.4.0b2");
  EXPECT_EQ(index_.hits("/pypi/korvane-vantor/json"), 0) << "the beta line asks pip only";

  Capture cap;
  // Moves from 2025.4.0b2 down to 2025.3.0. A bare --upgrade would keep the newer beta; only the
  // "==" pin makes pip go back.
  auto stable = checker_.install_vantor(world_.app, Backend::VantorStable);
  ASSERT_TRUE(stable) << stable.error().chain();
  EXPECT_EQ(installed("korvane-vantor"), "2025.3.0") << "the pin replaces the newer beta";
  EXPECT_TRUE(cap.contains(Level::Info, "korvane-vantor installed/upgraded successfully"));
  auto detected = update::install::get_installed_vantor_version(world_.app);
  ASSERT_TRUE(detected) << detected.error().chain();
  EXPECT_EQ(*detected, "2025.3.0");
  // Neither backend install may touch the core tool, which stays at the version the tree came
  // with.
  EXPECT_EQ(installed("korvane"), testworld::BUNDLED_KORVANE_VERSION);
}

TEST_F(RealPipInstall, DevChannelReinstallsTheArchiveEveryTime) {
  index_.serve_file(ARCHIVE_PATH, testworld::dev_archive());

  // Here the version text "dev" selects the archive although the channel is Stable; the second
  // install below gets there through the channel.
  auto first = checker_.update_to(world_.app, "dev", ReleaseChannel::Stable);
  ASSERT_TRUE(first) << first.error().chain() << index_.log();
  auto version = update::install::installed_korvane_version(world_.app);
  ASSERT_TRUE(version) << version.error().chain();
  EXPECT_EQ(*version, testworld::DEV_ARCHIVE_VERSION);

  // Same version again: only a forced reinstall puts the damaged file back.
  const fs::path main_py = testworld::site_packages(world_.user_tree()) / "korvane" / "__main__.py";
  // Breaks the module without changing the installed metadata, so pip still regards the package as
  // present at the same version.
  testsupport::write_file(main_py, "raise SystemExit(7)\n");
  // An error would turn into "?" and fail the comparison, so this passes only if the query itself
  // succeeded and found no version.
  ASSERT_EQ(update::install::installed_korvane_version(world_.app).value_or("?"), std::nullopt);

  Capture cap;
  // The version given here is ignored on the dev channel; the result must again be the archive's
  // own version.
  auto second = checker_.update_to(world_.app, "2025.9.9", ReleaseChannel::Dev);
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_TRUE(cap.contains(Level::Info, "Korvane dev installed successfully from GitHub"));
  EXPECT_EQ(update::install::installed_korvane_version(world_.app).value_or("?"), testworld::DEV_ARCHIVE_VERSION);
  // One download per install, so the second run fetched the archive again and did not settle for
  // an earlier copy.
  EXPECT_EQ(index_.hits(ARCHIVE_PATH), 2);
}

TEST_F(RealPipInstall, MissingRecordRepairsTheTreeAndRetriesOnce) {
  index_.add_release("korvane-vantor", "2025.3.0");
  // The dist-info of the version that came with the tree. pip needs its RECORD to uninstall that
  // version before it can put 2025.3.0 in place.
  fs::remove(testworld::site_packages(world_.user_tree()) / "korvane_vantor-2025.2.0.dist-info" / "RECORD");

  Capture cap;
  auto result = checker_.install_vantor(world_.app, Backend::VantorStable);
  ASSERT_TRUE(result) << result.error().chain() << index_.log();
  EXPECT_EQ(installed("korvane-vantor"), "2025.3.0");
  // Counts of exactly one show a single round of recovery; a second repair would raise them to 2.
  EXPECT_EQ(cap.count(Level::Info, "pip install korvane-vantor failed: missing RECORD file; repairing the Python tree"),
            1u);
  EXPECT_EQ(cap.count(Level::Info, "Repairing the Korvane install by re-copying the bundled Python tree"), 1u);
  EXPECT_EQ(cap.count(Level::Info, "korvane-vantor installed/upgraded successfully (after repairing the Python tree)"),
            1u);
  // This is the new version's RECORD, written by pip in the retry. The repair alone would only
  // bring back the one of 2025.2.0.
  EXPECT_TRUE(fs::exists(testworld::site_packages(world_.user_tree()) / "korvane_vantor-2025.3.0.dist-info" / "RECORD"));
}

}  // namespace
