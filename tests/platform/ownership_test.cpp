// The data directory and the entries the program trusts in it must be this user's own.
#include "platform/ownership.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr uid_t kOther = 65534;

std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

TEST(DataDirOwnership, OursPassesWhatOthersOwnOrCanChangeIsNamed) {
  const bool root = ::geteuid() == 0;
  // A group that is not ours: any gid but our effective one.
  const gid_t other_group = ::getegid() == 100 ? 101 : 100;
  struct Case {
    std::string name;
    bool needs_root;
    // Changes the fresh data directory `d` (made 0755 with python/ and settings.json 0644).
    std::function<void(const fs::path& d)> change;
    // The error with "{d}" for the data directory; none: passes.
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"ours", false, [](const fs::path&) {}, std::nullopt},
      {"group-writable by our own group", false,
       [](const fs::path& d) { fs::permissions(d / "python", fs::perms(0775)); }, std::nullopt},
      {"a link of ours to a directory of ours", false,
       [](const fs::path& d) {
         fs::create_directory(d.parent_path() / "elsewhere");
         fs::create_directory_symlink(d.parent_path() / "elsewhere", d / "logs");
       },
       std::nullopt},
      {"a dangling link is left to whoever meets it", false,
       [](const fs::path& d) { fs::create_symlink(d / "missing", d / "backend.json"); }, std::nullopt},
      {"an entry of no concern", false,
       [](const fs::path& d) {
         testsupport::write_file(d / "notes.txt", "");
         fs::permissions(d / "notes.txt", fs::perms(0666));
       },
       std::nullopt},
      {"other-writable entry", false, [](const fs::path& d) { fs::permissions(d / "python", fs::perms(0777)); },
       "{d}/python is writable by other users (mode 0777)"},
      {"other-writable data directory, sticky or not", false,
       [](const fs::path& d) { fs::permissions(d, fs::perms(01777)); },
       "{d} is writable by other users (mode 1777)"},
      {"other-writable settings", false,
       [](const fs::path& d) { fs::permissions(d / "settings.json", fs::perms(0666)); },
       "{d}/settings.json is writable by other users (mode 0666)"},
      {"group-writable by another group", true,
       [other_group](const fs::path& d) {
         ASSERT_EQ(::chown((d / "python").c_str(), ::geteuid(), other_group), 0);
         fs::permissions(d / "python", fs::perms(0775));
       },
       "{d}/python is writable by its group " + std::to_string(other_group) +
           ", which is not this user's group (mode 0775)"},
      {"entry of another user", true,
       [](const fs::path& d) { ASSERT_EQ(::chown((d / "settings.json").c_str(), kOther, kOther), 0); },
       "{d}/settings.json belongs to another user (uid 65534)"},
      {"data directory of another user", true,
       [](const fs::path& d) { ASSERT_EQ(::chown(d.c_str(), kOther, kOther), 0); },
       "{d} belongs to another user (uid 65534)"},
      {"a link of another user", true,
       [](const fs::path& d) {
         fs::create_directory(d.parent_path() / "elsewhere");
         fs::create_directory_symlink(d.parent_path() / "elsewhere", d / "control");
         ASSERT_EQ(::lchown((d / "control").c_str(), kOther, kOther), 0);
       },
       "{d}/control belongs to another user (uid 65534)"},
      {"our link to another user's tree", true,
       [](const fs::path& d) {
         fs::create_directory(d.parent_path() / "theirs");
         ASSERT_EQ(::chown((d.parent_path() / "theirs").c_str(), kOther, kOther), 0);
         fs::remove_all(d / "python");
         fs::create_directory_symlink(d.parent_path() / "theirs", d / "python");
       },
       "{d}/python belongs to another user (uid 65534)"},
      {"data directory is a file", false,
       [](const fs::path& d) {
         fs::remove_all(d);
         testsupport::write_file(d, "");
       },
       "{d} is not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    TempDir tmp("kvown");
    const fs::path d = tmp / "io.korvane.desktop";
    fs::create_directories(d / "python");
    testsupport::write_file(d / "settings.json", "{}");
    fs::permissions(d, fs::perms(0755));
    fs::permissions(d / "python", fs::perms(0755));
    fs::permissions(d / "settings.json", fs::perms(0644));
    c.change(d);
    auto checked = platform::check_ours(d);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().chain();
      continue;
    }
    ASSERT_FALSE(checked);
    std::string expected = *c.error;
    const auto at = expected.find("{d}");
    const auto end = expected.find(' ', at);
    expected = q(d.string() + expected.substr(at + 3, end - at - 3)) + expected.substr(end);
    EXPECT_EQ(checked.error().chain(), expected);
  }

  // Nothing there yet: nothing to distrust.
  TempDir tmp("kvown");
  EXPECT_TRUE(platform::check_ours(tmp / "not-yet"));
}

}  // namespace
