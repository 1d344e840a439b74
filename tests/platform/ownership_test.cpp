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

// Serves as uid and gid wherever a case hands something to another user; the expected texts spell
// out the same 65534.
constexpr uid_t kOther = 65534;

std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

// One rule, two questions: for the same owner and mode, whether an entry is ours to trust
// and whether others can rename what a directory holds. Root is never one of the others,
// but what we trust must be our own; the sticky bit keeps others from renaming, not from
// writing.
TEST(OwnershipRule, OneRuleAnswersBothQuestions) {
  const platform::Account us{1000, 1000};
  // nullopt means no objection in either column. The two answers can differ for one row, as the
  // sticky bit and root's ownership show.
  struct Row {
    const char* what;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::optional<std::string> not_ours;  // of "/d"
    std::optional<std::string> renamable;
  };
  // The owner is judged first: root's 0777 directory is reported as another user's, not as
  // writable. For group 50, mode 0775 fails both questions; with the sticky bit, 01775, the second
  // is satisfied and the first is not. The sticky bit does not bind the directory's own owner, who
  // may rename in it regardless, so the last row still names uid 65534.
  const std::vector<Row> rows = {
      {"ours", 1000, 1000, 0755, std::nullopt, std::nullopt},
      {"ours, our own group may write", 1000, 1000, 0775, std::nullopt, std::nullopt},
      {"ours, another group may write", 1000, 50, 0775,
       "\"/d\" is writable by its group 50, which is not this user's group (mode 0775)",
       "writable by group 50, without the sticky bit"},
      {"ours, another group may write, sticky", 1000, 50, 01775,
       "\"/d\" is writable by its group 50, which is not this user's group (mode 1775)", std::nullopt},
      {"ours, another group may only read", 1000, 50, 0755, std::nullopt, std::nullopt},
      {"ours, everyone may write", 1000, 1000, 0777, "\"/d\" is writable by other users (mode 0777)",
       "writable by all, without the sticky bit"},
      {"ours, everyone may write, sticky", 1000, 1000, 01777, "\"/d\" is writable by other users (mode 1777)",
       std::nullopt},
      {"root's", 0, 0, 0755, "\"/d\" belongs to another user (uid 0)", std::nullopt},
      {"root's, like /tmp", 0, 0, 01777, "\"/d\" belongs to another user (uid 0)", std::nullopt},
      {"root's, everyone may write", 0, 0, 0777, "\"/d\" belongs to another user (uid 0)",
       "writable by all, without the sticky bit"},
      {"root's, our group may write", 0, 1000, 0775, "\"/d\" belongs to another user (uid 0)", std::nullopt},
      {"another user's", 65534, 1000, 0755, "\"/d\" belongs to another user (uid 65534)", "it belongs to uid 65534"},
      {"another user's, sticky", 65534, 65534, 01777, "\"/d\" belongs to another user (uid 65534)",
       "it belongs to uid 65534"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The braces zero the remaining fields. The type bits are part of st_mode, as in a real stat
    // result, and the messages must leave them out: S_IFDIR with 01777 prints as 1777.
    struct stat st {};
    st.st_uid = r.uid;
    st.st_gid = r.gid;
    st.st_mode = S_IFDIR | r.mode;
    EXPECT_EQ(platform::not_ours("/d", st, us), r.not_ours);
    EXPECT_EQ(platform::others_may_rename(st, us), r.renamable);
  }
  // Root's own entries are root's to trust.
  struct stat st {};
  // The zeroed struct has uid and gid 0, the same as the account, so it passes: owners are
  // compared with the account given, and uid 0 is not refused as such.
  st.st_mode = S_IFDIR | 0755;
  EXPECT_EQ(platform::not_ours("/d", st, platform::Account{0, 0}), std::nullopt);
}

TEST(DataDirOwnership, OursPassesWhatOthersOwnOrCanChangeIsNamed) {
  // Giving files to another user with chown takes root's privilege, so the rows that do so are
  // left out for other users.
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
  // A link is judged twice, as itself and through its target: our link to a directory of ours
  // passes, while a link owned by another user and our link to another user's directory both fail,
  // each under the link's name. The entry notes.txt is not judged at all, so its mode 0666 passes.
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
         // The owner stays the same, so the group alone can cause the refusal.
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
         // lchown changes the link itself; chown would follow it and change elsewhere, which here
         // stays ours.
         ASSERT_EQ(::lchown((d / "control").c_str(), kOther, kOther), 0);
       },
       "{d}/control belongs to another user (uid 65534)"},
      {"our link to another user's tree", true,
       [](const fs::path& d) {
         fs::create_directory(d.parent_path() / "theirs");
         ASSERT_EQ(::chown((d.parent_path() / "theirs").c_str(), kOther, kOther), 0);
         // The name must be free first: a symbolic link cannot be created over an existing
         // directory.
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
    // The modes are set explicitly because creation is subject to the umask: under 002 a new
    // directory could come out as 0775. The row's change runs afterwards, so it alters a known
    // starting point.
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
    // Turns the template into the quoted form of the message. For "{d}/python is writable", at is
    // 0 and end is 10, so the middle part takes 7 characters, /python; it joins the data directory
    // inside the quotes and the rest follows unchanged. For "{d} belongs" the middle part is
    // empty.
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
