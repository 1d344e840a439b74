// The PATH search and the Homebrew directories appended to PATH.
#include "platform/env_path/env_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "logging/log.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
namespace ep = platform::env_path;
using logging::Level;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// write_file also makes missing parent directories: callers below pass paths such as plain/tool
// without creating plain first. The chmod after the write sets the mode exactly, so the umask
// cannot take away a bit that a case depends on.
void make_file(const fs::path& p, mode_t mode) {
  testsupport::write_file(p, "#!/bin/sh\n");
  ::chmod(p.c_str(), mode);
}

std::string path_env() {
  const char* v = std::getenv("PATH");
  return v ? v : "<unset>";
}

}  // namespace

TEST(EnvPath, CandidatesAreRegularFilesWithAnExecuteBit) {
  TempDir tmp{"kvep"};
  const fs::path plain = tmp / "plain", dir = tmp / "dir", link = tmp / "link", exec = tmp / "exec",
                 other = tmp / "other", dangling = tmp / "dangling", empty = tmp / "empty";
  make_file(plain / "tool", 0644);         // not executable
  fs::create_directories(dir / "tool");    // a directory named like the program
  make_file(exec / "tool", 0755);          // the real thing
  // With 0601 the owner may read and write but not execute. The file is still expected in the
  // result, so the search looks for an execute bit of any class and does not ask whether the
  // caller could run the program.
  make_file(other / "tool", 0601);         // only the "other" execute bit
  fs::create_directories(link);
  fs::create_symlink(exec / "tool", link / "tool");  // a link to an executable
  fs::create_directories(dangling);
  fs::create_symlink(tmp / "missing", dangling / "tool");
  fs::create_directories(empty);

  // Empty entries are skipped.
  ScopedEnv path("PATH", ":" + plain.string() + "::" + dir.string() + ":" + dangling.string() + ":" +
                             link.string() + ":" + exec.string() + ":" + other.string() + ":");
  const std::vector<std::string> names = {"tool"};
  // The order is that of PATH, and a link is reported under its own path, not resolved: link/tool
  // and exec/tool lead to the same file, yet both are listed.
  EXPECT_EQ(ep::executables_in_path(names),
            (std::vector<fs::path>{link / "tool", exec / "tool", other / "tool"}));
  EXPECT_TRUE(ep::executable_on_path("tool"));
  EXPECT_FALSE(ep::executable_on_path("nothing-like-this"));

  // For each entry in order, each name in order.
  make_file(exec / "second", 0700);
  // "second" goes into link and exec but not into other, so other contributes "tool" alone. A
  // search by name first would list both "second" files before the first "tool".
  make_file(link / "second", 0700);
  const std::vector<std::string> two = {"second", "tool"};
  EXPECT_EQ(ep::executables_in_path(two), (std::vector<fs::path>{link / "second", link / "tool", exec / "second",
                                                                 exec / "tool", other / "tool"}));

  {
    ScopedEnv only_plain("PATH", plain.string());
    EXPECT_FALSE(ep::executable_on_path("tool"));
  }
  {
    ScopedEnv unset("PATH", std::nullopt);
    EXPECT_TRUE(ep::executables_in_path(names).empty());
    EXPECT_FALSE(ep::executable_on_path("tool"));
  }
}

TEST(EnvPath, SamePathComparesComponents) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // Repeated slashes, a trailing slash and an inner "." do not count as components. A ".." is not
  // folded into its parent and a leading "." still counts, so those pairs differ although they may
  // name one directory.
  const std::vector<Case> cases = {
      {"/usr/local/bin", "/usr/local/bin", true},   {"/usr/local/bin/", "/usr/local/bin", true},
      {"/usr//local/bin", "/usr/local/bin", true},  {"/usr/./local/bin", "/usr/local/bin", true},
      {"/usr/local/bin//", "/usr/local/bin", true}, {"usr/local/bin", "/usr/local/bin", false},
      {"/usr/local", "/usr/local/bin", false},      {"/usr/local/bin/..", "/usr/local", false},
      {"./bin", "bin", false},                      {"", "/usr/local/bin", false},
      {"/", "//", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ep::same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

// Members are initialised in declaration order, so tmp_ must stay above the paths built from it.
// SetUp creates both directories; a test that needs one missing removes it itself.
class HomebrewPath : public ::testing::Test {
 protected:
  TempDir tmp_{"kvhb"};
  fs::path opt_ = tmp_ / "opt/homebrew/bin";
  fs::path local_ = tmp_ / "usr/local/bin";
  std::vector<fs::path> dirs_{opt_, local_};
  // Setting PATH to its present value changes nothing now, but makes the guard put it back after
  // append_dirs_to_path has altered it. A null from getenv must become nullopt, as no string can
  // be built from it.
  ScopedEnv saved_{"PATH", std::getenv("PATH") ? std::optional<std::string>(std::getenv("PATH")) : std::nullopt};

  void SetUp() override {
    fs::create_directories(opt_);
    fs::create_directories(local_);
  }
};

TEST_F(HomebrewPath, BothDirectoriesAreAppendedInOrder) {
  ScopedEnv path("PATH", "/usr/bin:/bin");
  logging::testing::Capture cap;
  ASSERT_TRUE(ep::append_dirs_to_path(dirs_));
  EXPECT_EQ(path_env(), "/usr/bin:/bin:" + opt_.string() + ":" + local_.string());
  auto records = cap.records();
  std::vector<std::string> infos;
  for (const auto& r : records)
    if (r.level == Level::Info) infos.push_back(r.message);
  EXPECT_EQ(infos, (std::vector<std::string>{"Appended Homebrew dir \"" + opt_.string() + "\" to PATH",
                                             "Appended Homebrew dir \"" + local_.string() + "\" to PATH"}));

  // A second call changes nothing.
  ASSERT_TRUE(ep::append_dirs_to_path(dirs_));
  EXPECT_EQ(path_env(), "/usr/bin:/bin:" + opt_.string() + ":" + local_.string());
  // Still two: directories already on PATH are neither appended nor logged again.
  EXPECT_EQ(cap.count(Level::Info), 2u);
}

TEST_F(HomebrewPath, PathCases) {
  struct Case {
    std::optional<std::string> before;
    bool local_exists;
    std::string after;
  };
  const std::string o = opt_.string(), l = local_.string();
  // Entries are compared as paths but kept as written: when PATH already holds local_ with a
  // trailing slash, only opt_ is added and the slash stays. "/a::/b:" splits into /a, empty, /b,
  // empty; adding opt_ and joining with colons gives "/a::/b::" followed by opt_.
  const std::vector<Case> cases = {
      // An entry with a trailing slash or a doubled slash names the same directory.
      {"/usr/bin:" + l + "/", true, "/usr/bin:" + l + "/:" + o},
      {tmp_.path().string() + "//opt/homebrew/bin:/bin", true, tmp_.path().string() + "//opt/homebrew/bin:/bin:" + l},
      // Unset or empty PATH becomes the directory alone.
      {std::nullopt, false, o},
      {"", false, o},
      // Empty entries are kept when PATH is rebuilt.
      {"/a::/b:", false, "/a::/b::" + o},
      // A missing directory is skipped silently.
      {"/usr/bin", false, "/usr/bin:" + o},
  };
  for (const auto& c : cases) {
    if (c.local_exists)
      fs::create_directories(local_);
    else
      fs::remove_all(local_);
    ScopedEnv path("PATH", c.before);
    ASSERT_TRUE(ep::append_dirs_to_path(dirs_)) << c.before.value_or("<unset>");
    EXPECT_EQ(path_env(), c.after) << c.before.value_or("<unset>");
  }
}

TEST_F(HomebrewPath, ADirectoryWithAColonCannotBeJoined) {
  const fs::path colon = tmp_ / "a:b";
  fs::create_directories(colon);
  ScopedEnv path("PATH", "/usr/bin");
  logging::testing::Capture cap;
  // A colon separates entries in PATH, so a:b would be read back as two directories. It stands
  // first in the list so that an untouched PATH shows that local_, which could be appended, was
  // not reached.
  const std::vector<fs::path> dirs = {colon, local_};
  auto result = ep::append_dirs_to_path(dirs);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to build PATH with Homebrew appended");
  // Returned at once: the second directory is not tried.
  EXPECT_EQ(path_env(), "/usr/bin");
  EXPECT_EQ(cap.count(Level::Info), 0u);
}
