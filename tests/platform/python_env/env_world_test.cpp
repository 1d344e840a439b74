// ensure_user_python and the restore of preserved versions against real Python trees of
// the test world, with pip installing from the local package index.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "logging/log.h"
#include "manifest/manifest.h"
#include "platform/python_env/env.h"
#include "platform/python_env/probe.h"
#include "support/test_support.h"
#include "support/test_world.h"

namespace fs = std::filesystem;
namespace pe = platform::python_env;
using logging::Level;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

framework::AppHandle make_app() {
  auto ctx = manifest::build_context(manifest::embedded_assets());
  EXPECT_TRUE(ctx) << ctx.error().chain();
  return framework::AppHandle::create(std::make_shared<const manifest::Context>(std::move(*ctx)));
}

// Asks the tree's own interpreter, so the answer comes from the metadata Python finds there and
// not from what was logged. A probe error fails the test and then yields nullopt, the same value
// as a package that is not installed.
std::optional<std::string> installed(const fs::path& python, std::string_view package) {
  auto v = pe::probe::read_package_version(python, package);
  EXPECT_TRUE(v) << v.error().chain();
  return v ? *v : std::nullopt;
}

// Sums the hits on paths that start with /simple; rfind at position 0 can match only at the start,
// so it works as a prefix test. With two hits on one /simple page and one on a path elsewhere the
// result is 2.
int pip_hits(const testworld::IndexServer& index) {
  int n = 0;
  for (const auto& [path, count] : index.hits()) {
    if (path.rfind("/simple", 0) == 0) n += count;
  }
  return n;
}

}  // namespace

TEST(UserPythonWorld, RefreshRestoresANewerUserCoreToolFromTheIndex) {
  TempDir home{"kvew"};
  // The tree is expected under HOME/.local/share, the XDG default that applies when XDG_DATA_HOME
  // is not set, so a value inherited from the machine must not be seen here.
  ScopedEnv home_env("HOME", home.path().string());
  ScopedEnv xdg_env("XDG_DATA_HOME", std::nullopt);
  ScopedEnv res_env(framework::RESOURCE_DIR_ENV, testworld::resources_dir().string());
  testworld::IndexServer index;
  index.add_release("korvane", "2025.3.0");
  // The index must exist first, because its URL goes into the environment that pip will read.
  testworld::ScrubbedProcessEnv env({{"PIP_INDEX_URL", index.simple_url()}});
  auto app = make_app();

  // The user had upgraded the core tool and has an older backend; the app was updated.
  const fs::path tree = home / ".local/share/io.korvane.desktop/python";
  fs::create_directories(tree.parent_path());
  // One package is newer than the bundled 2025.2.0 and the other is older, so a single refresh
  // goes through both outcomes: reinstall and leave alone.
  testworld::copy_tree(testworld::resources_tree({.korvane = "2025.3.0", .vantor = "2025.1.0"}), tree);
  // The marker differs from the 1.1.3 expected after the refresh, which makes this a tree left by
  // an earlier app.
  testsupport::write_file(tree / ".korvane-desktop-version", "1.1.2");
  const fs::path python = testworld::tree_python(tree);

  logging::testing::Capture cap;
  auto ensured = pe::ensure_user_python(app, pe::RefreshReason::Startup);
  ASSERT_TRUE(ensured) << ensured.error().chain();

  EXPECT_TRUE(cap.contains(Level::Info, "Restoring user-preferred korvane 2025.3.0 over bundled 2025.2.0"));
  EXPECT_TRUE(cap.contains(Level::Debug,
                           "Bundled korvane-vantor 2025.2.0 satisfies user preference 2025.1.0; not reinstalling"));
  EXPECT_EQ(cap.count(Level::Warn), 0u);
  EXPECT_EQ(installed(python, "korvane"), "2025.3.0");
  EXPECT_EQ(installed(python, "korvane-vantor"), "2025.2.0");
  EXPECT_EQ(testsupport::read_file(tree / ".korvane-desktop-version"), "1.1.3");
  // How many requests pip makes for one install is its own affair, so only a non-zero count is
  // required.
  EXPECT_GT(pip_hits(index), 0);

  // The copied venv runs the way the program runs it, and the bundle is untouched.
  auto run = testworld::run({python.string(), "-I", "-m", "korvane", "version"});
  // With -I Python ignores PYTHON* variables and the user site directory, so the version printed
  // below can come only from the tree itself.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "Version: 2025.3.0\n");
  EXPECT_EQ(installed(testworld::tree_python(testworld::resources_tree()), "korvane"), "2025.2.0");
  EXPECT_TRUE(fs::is_symlink(tree / "lib64"));
  // Compares the link texts, not the files they lead to: the copy must keep the link as it is, and
  // read_symlink throws if it became a regular file.
  EXPECT_EQ(fs::read_symlink(tree / "bin" / "python3"), fs::read_symlink(testworld::resources_tree() / "bin/python3"));
}

// Runs restore_preserved_versions directly on a copy of the bundled tree, so no app handle or HOME
// is needed. Member order matters: the paths derive from tmp_, and env_ needs the URL of index_.
// Destruction runs in reverse, so the environment goes before the server and the directory goes
// last.
class RestoreWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    index_.add_release("korvane-vantor", "2025.3.0");
    testworld::copy_tree(testworld::resources_tree(), tree_);
  }

  TempDir tmp_{"kvrw"};
  fs::path tree_ = tmp_ / "python";
  fs::path python_ = testworld::tree_python(tree_);
  testworld::IndexServer index_;
  testworld::ScrubbedProcessEnv env_{{{"PIP_INDEX_URL", index_.simple_url()}}};
};

TEST_F(RestoreWorld, EqualOlderOrUnparsablePreservedVersionsRunNoPip) {
  struct Case {
    pe::PreservedVersions preserved;
    // Expected messages in order, the core tool before the backend.
    std::vector<std::string> debug;
  };
  // "dev" and "v" hold no number to compare, and the bundled version then counts as good enough.
  // With nothing preserved there is no preference to weigh, so not even a debug line appears.
  const std::vector<Case> cases = {
      {{"2025.2.0", "2025.1.0"},
       {"Bundled korvane 2025.2.0 satisfies user preference 2025.2.0; not reinstalling",
        "Bundled korvane-vantor 2025.2.0 satisfies user preference 2025.1.0; not reinstalling"}},
      {{"dev", "v"},
       {"Bundled korvane 2025.2.0 satisfies user preference dev; not reinstalling",
        "Bundled korvane-vantor 2025.2.0 satisfies user preference v; not reinstalling"}},
      {{std::nullopt, std::nullopt}, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    logging::testing::Capture cap;
    pe::restore_preserved_versions(python_, cases[i].preserved);
    std::vector<std::string> debug;
    for (const auto& r : cap.records()) {
      // Other targets may log during the capture; within this one, a restore attempt would show up
      // as an Info or Warn record and fail the level check.
      if (r.target != "korvane_desktop::platform::python_env") continue;
      EXPECT_EQ(r.level, Level::Debug) << r.message;
      debug.push_back(r.message);
    }
    EXPECT_EQ(debug, cases[i].debug);
  }
  EXPECT_EQ(pip_hits(index_), 0) << "no pip run reached the index";
  EXPECT_EQ(installed(python_, "korvane"), "2025.2.0");
}

TEST_F(RestoreWorld, FailedCoreToolRestoreStillRestoresTheBackend) {
  logging::testing::Capture cap;
  // The fixture adds no 2025.9.0 release of the core tool, so its install fails, while the backend
  // version asked for is the one added in SetUp.
  pe::restore_preserved_versions(python_, {.korvane = "2025.9.0", .korvane_vantor = "2025.3.0"});

  std::vector<std::string> lines;
  for (const auto& r : cap.records()) {
    if (r.target == "korvane_desktop::platform::python_env") lines.push_back(r.message);
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Restoring user-preferred korvane 2025.9.0 over bundled 2025.2.0");
  // The middle of the line is pip's own text, so only the fixed beginning and end are compared,
  // along with the requirement that was asked for.
  EXPECT_EQ(lines[1].rfind("Failed to restore korvane 2025.9.0: pip install korvane==2025.9.0 failed: ", 0), 0u)
      << lines[1];
  EXPECT_NE(lines[1].find("korvane==2025.9.0"), std::string::npos);
  const std::string tail = ". Continuing with bundled 2025.2.0.";
  // Without this guard the subtraction below would wrap around for a line shorter than the tail.
  ASSERT_GE(lines[1].size(), tail.size());
  EXPECT_EQ(lines[1].substr(lines[1].size() - tail.size()), tail) << lines[1];
  EXPECT_EQ(lines[2], "Restoring user-preferred korvane-vantor 2025.3.0 over bundled 2025.2.0");
  EXPECT_EQ(cap.count(Level::Warn), 1u);

  EXPECT_EQ(installed(python_, "korvane"), "2025.2.0") << "the fresh version stays";
  EXPECT_EQ(installed(python_, "korvane-vantor"), "2025.3.0");
}
