/*
 * Checks how the data directory, the resource directory and the Python interpreter are found,
 * mostly under a temporary home. The data directory comes from XDG_DATA_HOME when that is
 * absolute, else from the home directory, which is taken from HOME or the account record. One
 * route resolves it without touching the disk, another creates it on demand, and both must agree.
 * The interpreter search builds on the data and resource directories: user tree first, then the
 * bundled one, then the system's. The last test runs a helper under other uids, since the account
 * record depends on the uid.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "logging/log.h"
#include "manifest/manifest.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using logging::Level;
using platform::PythonChoice;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

framework::AppHandle make_app() {
  auto ctx = manifest::build_context(manifest::embedded_assets());
  EXPECT_TRUE(ctx) << ctx.error().chain();
  return framework::AppHandle::create(std::make_shared<const manifest::Context>(std::move(*ctx)));
}

std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

// A temporary HOME and resource directory; XDG_DATA_HOME unset.
class PathsTest : public ::testing::Test {
 protected:
  // Members are built in this order, so the home exists before the variables that name it, and
  // app_ is made with those variables in place. The guards are destroyed in reverse order when the
  // test ends.
  TempDir home_{"kvh"};
  fs::path resources_ = home_ / "res";
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv xdg_env_{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv res_env_{framework::RESOURCE_DIR_ENV, resources_.string()};
  framework::AppHandle app_ = make_app();

  fs::path data_dir() const { return home_ / ".local/share/io.korvane.desktop"; }
};

}  // namespace

TEST(HomeDir, HomeVariableThenAccountRecord) {
  // The outer lambda makes the account lookup that home_dir takes as its second argument, with a
  // fixed answer, so the result does not depend on the user running the test.
  auto account = [](std::optional<fs::path> p) { return [p] { return p; }; };
  EXPECT_EQ(platform::home_dir("/h", account("/acct")), fs::path("/h"));
  // An empty HOME counts as unset, and an empty path from the account record counts as no home,
  // which is why the last check below gives nullopt.
  EXPECT_EQ(platform::home_dir("", account("/acct")), fs::path("/acct"));
  EXPECT_EQ(platform::home_dir(nullptr, account("/acct")), fs::path("/acct"));
  EXPECT_EQ(platform::home_dir("", account(std::nullopt)), std::nullopt);
  EXPECT_EQ(platform::home_dir(nullptr, account(fs::path())), std::nullopt);
}

TEST_F(PathsTest, DataDirectoryFollowsXdgRules) {
  EXPECT_EQ(platform::data_dir_no_handle(), data_dir());
  {
    ScopedEnv xdg("XDG_DATA_HOME", (home_ / "xdg").string());
    EXPECT_EQ(platform::data_dir_no_handle(), home_ / "xdg" / "io.korvane.desktop");
    // app_ was created before this guard, so the handle must look at the variable when asked and
    // not keep the directory from its creation.
    EXPECT_EQ(app_.path().app_data_dir().value(), home_ / "xdg" / "io.korvane.desktop");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", "relative/xdg");  // not absolute: ignored
    EXPECT_EQ(platform::data_dir_no_handle(), data_dir());
  }
  EXPECT_FALSE(fs::exists(home_ / ".local")) << "resolving creates nothing";
}

TEST_F(PathsTest, GetDataDirCreatesMatchesNoHandleAndRecreates) {
  logging::testing::Capture cap;
  // A known umask makes the expected 0755 independent of the environment the test runs in. It is
  // restored before the first ASSERT, which could leave the test early.
  mode_t old = ::umask(022);
  auto dir = platform::get_data_dir(app_);
  ::umask(old);
  ASSERT_TRUE(dir) << dir.error().chain();
  EXPECT_EQ(*dir, data_dir());
  EXPECT_EQ(platform::data_dir_no_handle(), *dir);
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(fs::status(*dir).permissions(), fs::perms(0755));
  EXPECT_TRUE(cap.contains(Level::Debug, "Data directory: " + q(*dir)));

  fs::remove_all(home_ / ".local");
  auto again = platform::get_data_dir(app_);
  ASSERT_TRUE(again);
  EXPECT_TRUE(fs::is_directory(*again)) << "deleted between calls: created again";

  auto parent = platform::get_python_parent_dir(app_);
  ASSERT_TRUE(parent);
  EXPECT_EQ(*parent, *dir) << "the Python parent directory is the data directory";
  EXPECT_TRUE(cap.contains(Level::Debug, "Python parent directory: " + q(*dir)));
}

TEST_F(PathsTest, CreateFailuresCarryContexts) {
  // A regular file where a directory is needed gives error 20 on Linux, for root as well; a
  // permission bit would not stop root.
  testsupport::write_file(home_ / ".local", "not a directory");
  auto d = platform::get_data_dir(app_);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().chain(), "Failed to create data directory: Not a directory (os error 20)");
  auto p = platform::get_python_parent_dir(app_);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().chain(), "Failed to create local data directory: Not a directory (os error 20)");
  auto py = platform::get_python_path(app_);
  ASSERT_FALSE(py);
  // message() is checked here, not the whole chain. It is the text of get_python_parent_dir, not
  // of get_data_dir, so the two wordings tell which lookup failed.
  EXPECT_EQ(py.error().message(), "Failed to create local data directory");
  EXPECT_FALSE(platform::get_python_bin(app_));
}

TEST_F(PathsTest, ResourceDirectoryFromOverrideOrExecutable) {
  logging::testing::Capture cap;
  EXPECT_EQ(platform::get_bundled_resource_dir(app_).value(), resources_);
  EXPECT_TRUE(cap.contains(Level::Debug, "Bundled resource dir: " + q(resources_)));
  EXPECT_EQ(platform::get_bundled_python_root(app_).value(), resources_ / "python");
  EXPECT_FALSE(fs::exists(resources_)) << "nothing created or tested";

  // The executable here is the test binary, so the expected directory is relative to its location.
  // lexically_normal works on the text and does not need the directory to exist.
  fs::path exe = fs::read_symlink("/proc/self/exe");
  fs::path expected = (exe.parent_path() / build_config::RESOURCE_DIR_REL).lexically_normal();
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv unset(framework::RESOURCE_DIR_ENV, value);
    EXPECT_EQ(platform::get_bundled_resource_dir(app_).value(), expected);
  }
}

TEST_F(PathsTest, PythonChoiceTable) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& user, const fs::path& bundled)> setup;
    PythonChoice::Tree tree;
    std::string log;
    bool user_bin;  // whether get_python_bin gives the user tree's bin directory
  };
  auto touch = [](const fs::path& p) { testsupport::write_file(p, "#!/bin/sh\n"); };
  // The tree is chosen by the interpreter, the bin directory by its own existence. With a user bin
  // directory but no usable python3, the interpreter comes from the bundled tree while
  // get_python_bin still gives the user's directory. With neither tree present, get_python_bin
  // gives the bundled directory although it does not exist.
  const std::vector<Case> cases = {
      {"neither tree", [](auto&, auto&) {}, PythonChoice::Tree::System, "Falling back to system Python", false},
      {"user tree (bundled too)",
       [&](auto& user, auto& bundled) {
         touch(platform::interpreter_in_tree(user));
         touch(platform::interpreter_in_tree(bundled));
       },
       PythonChoice::Tree::User, "Using user Python: ", true},
      {"user interpreter is a link to a real file",
       [&](auto& user, auto&) {
         // The link is followed to see whether the interpreter exists, but the path returned is
         // that of the link, not of base-python.
         touch(user / "base-python");
         fs::create_directories(platform::bin_dir_in_tree(user));
         fs::create_symlink(user / "base-python", platform::interpreter_in_tree(user));
       },
       PythonChoice::Tree::User, "Using user Python: ", true},
      {"bundled tree only", [&](auto&, auto& bundled) { touch(platform::interpreter_in_tree(bundled)); },
       PythonChoice::Tree::Bundled, "Using bundled Python: ", false},
      {"user bin without python3",
       [&](auto& user, auto& bundled) {
         fs::create_directories(platform::bin_dir_in_tree(user));
         touch(platform::interpreter_in_tree(bundled));
       },
       PythonChoice::Tree::Bundled, "Using bundled Python: ", true},
      {"dangling user link counts as missing",
       [&](auto& user, auto& bundled) {
         fs::create_directories(platform::bin_dir_in_tree(user));
         fs::create_symlink(user / "gone", platform::interpreter_in_tree(user));
         touch(platform::interpreter_in_tree(bundled));
       },
       PythonChoice::Tree::Bundled, "Using bundled Python: ", true},
  };
  const fs::path user = data_dir() / "python";
  const fs::path bundled = resources_ / "python";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home_ / ".local");
    fs::remove_all(resources_);
    fs::create_directories(data_dir());
    c.setup(user, bundled);

    logging::testing::Capture cap;
    auto choice = platform::resolve_python(app_);
    ASSERT_TRUE(choice) << choice.error().chain();
    EXPECT_EQ(choice->tree, c.tree);
    // The system choice is the bare name python3, without a directory, and its log line carries no
    // path.
    fs::path expected = c.tree == PythonChoice::Tree::User      ? platform::interpreter_in_tree(user)
                        : c.tree == PythonChoice::Tree::Bundled ? platform::interpreter_in_tree(bundled)
                                                                : fs::path("python3");
    EXPECT_EQ(choice->path, expected);
    EXPECT_EQ(platform::get_python_path(app_).value(), expected);
    std::string line = c.tree == PythonChoice::Tree::System ? c.log : c.log + q(expected);
    EXPECT_TRUE(cap.contains(Level::Debug, line)) << line;

    EXPECT_EQ(platform::get_python_bin(app_).value(),
              c.user_bin ? platform::bin_dir_in_tree(user) : platform::bin_dir_in_tree(bundled));
  }
}

TEST(PathsAccount, AccountRecordAndNoHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch uids";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  // The uid belongs to the process, so the lookup runs in a helper and the test keeps its own
  // identity.
  std::string probe = testsupport::helper_dir() / "paths_probe";
  auto run_as = [&](const std::string& uid) {
    testsupport::ProcessOptions opts;
    // The map is empty but set: the child gets an empty environment instead of this process's own,
    // whose HOME would take the place of the account lookup.
    opts.env = std::map<std::string, std::string>{};  // no HOME, no XDG_DATA_HOME
    return testsupport::run_process({"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid,
                                     "--clear-groups", probe},
                                    opts);
  };
  // nobody: no HOME, so the account record's home (Debian: "/nonexistent", which it
  // cannot create).
  auto nobody = run_as("65534");
  // By convention 126 and 127 mean that a program could not be executed or was not found, for
  // example when uid 65534 cannot reach the build directory. That says nothing about the paths, so
  // the test is skipped.
  if (nobody.exit_code == 126 || nobody.exit_code == 127) GTEST_SKIP() << nobody.err;
  ASSERT_EQ(nobody.exit_code, 0) << nobody.err;
  // The account's home differs between systems, so the exact text is compared only where the
  // record names /nonexistent.
  if (const passwd* pw = ::getpwuid(65534); pw && std::string(pw->pw_dir) == "/nonexistent") {
    EXPECT_EQ(nobody.out,
              "no_handle=/nonexistent/.local/share/io.korvane.desktop\n"
              "get_data_dir=error: Failed to create data directory: Permission denied (os error 13)\n");
  }
  // A uid without an account record and no HOME: no data directory at all.
  auto ghost = run_as("4242424");
  // The helper exits with 0 although it found no directory; the error is part of the output
  // compared next.
  ASSERT_EQ(ghost.exit_code, 0) << ghost.err;
  EXPECT_EQ(ghost.out,
            "no_handle=(none)\n"
            "get_data_dir=error: Failed to get app data directory: could not resolve the user's data "
            "directory (no home directory found)\n");
}
