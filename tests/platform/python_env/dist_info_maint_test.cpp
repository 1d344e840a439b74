// The dist-info maintenance script, run exactly as the program runs it
// (<venv>/bin/python3 -I -c <script> <mode>) against a venv made without pip whose
// site-packages holds hand-made metadata directories.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/process/process.h"
#include "platform/python_env/probe.h"
#include "support/test_support.h"
#include "support/test_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::UnorderedElementsAreArray;

// Both run_script and run_unprivileged fill this, so the two ways of running the script can be
// checked alike. Standard output stays raw because the tests compare its line feed too.
struct Result {
  // Minus one also stands for a run whose status has no exit code, and matches none of the codes
  // expected here (0, 1 and 2).
  int exit = -1;
  std::string out;
  std::vector<std::string> err_lines;
};

// Cuts at line feeds and drops them. "a\nb\n" gives {"a", "b"}: a final line feed adds no empty
// entry, an empty text gives no lines, and blank lines in the middle are kept.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    // Without a further line feed, end is npos and the count is far too large, which substr cuts
    // to the rest of the text.
    lines.push_back(text.substr(pos, end - pos));
    // npos + 1 would wrap to 0 and start the text over, so the last piece ends the loop
    // explicitly.
    pos = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// A non-zero exit is a normal result that the tests compare. A run that yields no status at all
// throws, which gtest reports as a failure of the calling test.
Result run_script(const fs::path& python, const std::string& mode) {
  auto run = platform::process::run_python_capture_bounded(
      python, {"-I", "-c", std::string(platform::python_env::probe::maintenance_script()), mode}, 60s);
  if (!run) throw std::runtime_error(run.error().chain());
  return {run->status.code().value_or(-1), run->stdout_bytes, split_lines(run->stderr_bytes)};
}

// The smallest header block the cases need. Both values go in verbatim, so a case can write "None"
// or "unknown" as the version.
std::string metadata(const std::string& name, const std::string& version) {
  return "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n";
}

// A directory to create: where ("site" or "extra"), its name, its METADATA (none: no
// file), whether it has a RECORD.
struct Dir {
  // Any value but "site" is taken as the extra directory by base().
  std::string where;
  // The suffix also decides the metadata's file name: PKG-INFO for ".egg-info", METADATA
  // otherwise.
  std::string name;
  // Written byte for byte, which lets a case supply text that is not valid UTF-8.
  std::optional<std::string> meta;
  // The file is created empty, so a case depends on its presence and not on its content.
  bool record = true;
};

// The table fills these fields by position, so a new field belongs at the end with a default, or
// every row has to change.
struct Case {
  const char* label;
  std::vector<Dir> dirs;
  std::string mode;
  int exit;
  // Compared exactly: the version and a line feed for detect, the number of removed directories
  // for the dedupe modes.
  std::string out;
  // The test also requires that each directory of the case not listed here still exists.
  std::vector<std::string> removed;    // "site/<name>" or "extra/<name>"
  // Compared as a whole but without regard to order, so an additional line on stderr fails the
  // case.
  std::vector<std::string> err_lines;  // {site} and {extra} stand for the directories
  bool extra_path = false;             // <venv>/extra as a second path entry (.pth)
  bool link_path = false;              // site-packages again through lib64 -> lib (.pth)
};

// gtest shows the label, not the bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// The hyphenated spelling. Some rows pair it with "korvane_vantor" in the same case, so the script
// has to treat both spellings as one package. It stands before CASES because that table copies it
// during static initialisation.
const std::string KV = "korvane-vantor";

// In these rows exit 0 means nothing was left unresolved, 1 that something was, and 2 an unknown
// mode. Keeping a directory does not by itself mean 1: a directory without METADATA gives 1 when
// alone, but 0 beside a version 1.0 that can be ranked. A missing RECORD outweighs the version:
// 2.0.0 without one is removed while 1.0.0 with one stays.
const Case CASES[] = {
    {"detect picks the highest",
     {{"site", "korvane_vantor-1.0.0.dist-info", metadata(KV, "1.0.0")},
      {"site", "korvane_vantor-1.1.0.dist-info", metadata("korvane_vantor", "1.1.0")}},
     "detect", 0, "1.1.0\n", {}, {}},
    {"dedupe removes the lower version",
     {{"site", "korvane_vantor-1.0.0.dist-info", metadata(KV, "1.0.0")},
      {"site", "korvane_vantor-1.1.0.dist-info", metadata("korvane_vantor", "1.1.0")}},
     "dedupe", 0, "1\n", {"site/korvane_vantor-1.0.0.dist-info"}, {}},
    {"same version on two path entries: the one enumerated first goes",
     {{"site", "korvane_vantor-1.0.0.dist-info", metadata(KV, "1.0.0")},
      {"extra", "korvane_vantor-1.0.0.dist-info", metadata(KV, "1.0.0")}},
     "dedupe", 0, "1\n", {"site/korvane_vantor-1.0.0.dist-info"}, {}, true},
    {"frontend without RECORD is removed even alone",
     {{"site", "korvane_vantor_frontend-2.0.dist-info", metadata("korvane-vantor-frontend", "2.0"), false}},
     "dedupe", 0, "1\n", {"site/korvane_vantor_frontend-2.0.dist-info"},
     {"dedupe: removing RECORD-less {site}/korvane_vantor_frontend-2.0.dist-info"}},
    {"RECORD-less goes whatever its version",
     {{"site", "korvane_vantor-1.0.0.dist-info", metadata(KV, "1.0.0")},
      {"site", "korvane_vantor-2.0.0.dist-info", metadata(KV, "2.0.0"), false}},
     "dedupe", 0, "1\n", {"site/korvane_vantor-2.0.0.dist-info"},
     {"dedupe: removing RECORD-less {site}/korvane_vantor-2.0.0.dist-info"}},
    {"dir-name-only alone is unresolved",
     {{"site", "korvane_vantor-1.0.0.dist-info", std::nullopt}},
     "dedupe", 1, "0\n", {}, {"dedupe: keeping dir-name-only {site}/korvane_vantor-1.0.0.dist-info"}},
    {"dir-name-only beside a rankable candidate counts nothing",
     {{"site", "korvane_vantor-0.9.dist-info", std::nullopt},
      {"site", "korvane_vantor-1.0.dist-info", metadata(KV, "1.0")}},
     "dedupe", 0, "0\n", {}, {"dedupe: keeping dir-name-only {site}/korvane_vantor-0.9.dist-info"}},
    {"lone Version None is an ambiguous group",
     {{"site", "korvane_vantor-1.0.dist-info", metadata(KV, "None")}},
     "dedupe", 1, "0\n", {},
     {"dedupe: keeping ambiguous group, no parseable version near {site}/korvane_vantor-1.0.dist-info"}},
    {"detect ignores Version None", {{"site", "korvane_vantor-1.0.dist-info", metadata(KV, "None")}}, "detect", 0, "",
     {}, {}},
    {"unrankable below a rankable one stays",
     {{"site", "korvane_vantor-a.dist-info", metadata(KV, "unknown")},
      {"site", "korvane_vantor-1.0.dist-info", metadata(KV, "1.0")}},
     "dedupe", 0, "0\n", {}, {"dedupe: keeping unrankable {site}/korvane_vantor-a.dist-info"}},
    {"another package twice: dedupe leaves it",
     {{"site", "other-1.0.dist-info", metadata("Other", "1.0")}, {"site", "other-2.0.dist-info", metadata("other", "2.0")}},
     "dedupe", 0, "0\n", {}, {}},
    {"another package twice: dedupe-all prunes it",
     {{"site", "other-1.0.dist-info", metadata("Other", "1.0")}, {"site", "other-2.0.dist-info", metadata("other", "2.0")}},
     "dedupe-all", 0, "1\n", {"site/other-1.0.dist-info"}, {}},
    {"egg-info is ignored",
     {{"site", "korvane_vantor-0.5.egg-info", metadata(KV, "0.5"), false},
      {"site", "korvane_vantor-1.0.dist-info", metadata(KV, "1.0")}},
     "dedupe-all", 0, "0\n", {}, {}},
    {"unknown mode", {}, "foo", 2, "", {}, {"unknown mode: 'foo'"}},
    {"detect with nothing installed", {}, "detect", 0, "", {}, {}},
    {"site-packages again through lib64: nothing is a duplicate of itself",
     {{"site", "korvane_vantor-1.0.0.dist-info", metadata(KV, "1.0.0")},
      {"site", "other-1.0.dist-info", metadata("other", "1.0")}},
     "dedupe-all", 0, "0\n", {}, {}, false, true},
    {"inferred name with unreadable METADATA stays and counts",
     {{"site", "korvane_vantor-1.0.dist-info", std::nullopt}},
     "dedupe", 1, "0\n", {},
     {"dedupe: unreadable metadata in {site}/korvane_vantor-1.0.dist-info: [Errno 21] Is a directory: "
      "'{site}/korvane_vantor-1.0.dist-info/METADATA'",
      "dedupe: could not read METADATA in {site}/korvane_vantor-1.0.dist-info"}},
    {"metadata that fails to decode: detect skips it",
     {{"site", "korvane_vantor-0.1.dist-info", "\xFF\xFE"}, {"site", "korvane_vantor-1.0.dist-info", metadata(KV, "1.0")}},
     "detect", 0, "1.0\n", {},
     {"detect: skipping unreadable distribution {site}/korvane_vantor-0.1.dist-info: 'utf-8' codec can't decode byte "
      "0xff in position 0: invalid start byte"}},
    {"metadata that fails to decode: dedupe keeps it and fails",
     {{"site", "korvane_vantor-0.1.dist-info", "\xFF\xFE"}, {"site", "korvane_vantor-1.0.dist-info", metadata(KV, "1.0")}},
     "dedupe", 1, "0\n", {},
     {"dedupe: unreadable metadata in {site}/korvane_vantor-0.1.dist-info: 'utf-8' codec can't decode byte 0xff in "
      "position 0: invalid start byte",
      "dedupe: could not read METADATA in {site}/korvane_vantor-0.1.dist-info"}},
    {"nameless: reported, not counted in dedupe", {{"site", "-1.0.dist-info", std::nullopt}}, "dedupe", 0, "0\n", {},
     {"dedupe: cannot attribute nameless {site}/-1.0.dist-info"}},
    {"nameless: counted in dedupe-all", {{"site", "-1.0.dist-info", std::nullopt}}, "dedupe-all", 1, "0\n", {},
     {"dedupe: cannot attribute nameless {site}/-1.0.dist-info"}},
};

// Requires a non-empty search text, since an empty one is found at every position and the loop
// would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains the search text is
  // not expanded again.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
  return text;
}

// gtest builds a new fixture for each row, so every case has its own venv and a directory removed
// in one cannot affect the next.
class MaintenanceScript : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override { testworld::make_bare_venv(venv()); }
  fs::path venv() const { return dir_ / "venv"; }
  fs::path site() const { return testworld::site_packages(venv()); }
  // Lies outside site-packages, so the interpreter sees it only when the test writes a .pth file
  // that names it.
  fs::path extra() const { return venv() / "extra"; }
  fs::path base(const std::string& where) const { return where == "site" ? site() : extra(); }

  testsupport::TempDir dir_{"kvdi"};
  testworld::ScrubbedProcessEnv env_;
};

// Lays out the row's directories, runs the script once and then compares exit code, output,
// messages and the directories left on disk.
TEST_P(MaintenanceScript, Table) {
  const Case& c = GetParam();
  // Filled in the order of the row's directories, so that the same index finds the path again
  // after the run.
  std::vector<fs::path> made;
  for (const auto& d : c.dirs) {
    fs::path p = base(d.where) / d.name;
    fs::create_directories(p);
    if (d.meta) testsupport::write_file(p / (d.name.ends_with(".egg-info") ? "PKG-INFO" : "METADATA"), *d.meta);
    if (d.record) testsupport::write_file(p / "RECORD", "");
    made.push_back(p);
  }
  // The unreadable case: METADATA is a directory.
  if (std::string(c.label).starts_with("inferred name with unreadable"))
    fs::create_directories(site() / c.dirs[0].name / "METADATA");
  // Python's site module adds each directory named in a .pth file to the search path, behind
  // site-packages itself. That order is why the copy in site is the first one enumerated in the
  // two-entry case.
  if (c.extra_path) testsupport::write_file(site() / "zz_extra.pth", extra().string() + "\n");
  if (c.link_path) {
    // Reuses the name of the directory above site-packages, so the path differs from the real one
    // in its lib64 part alone.
    fs::path through_link = venv() / "lib64" / site().parent_path().filename() / "site-packages";
    // If lib64 were missing or a separate directory, the second entry would not show the same
    // distributions twice and the case would pass without testing anything.
    ASSERT_TRUE(fs::is_symlink(venv() / "lib64"));
    testsupport::write_file(site() / "zz_link.pth", through_link.string() + "\n");
  }

  Result r = run_script(testworld::tree_python(venv()), c.mode);
  EXPECT_EQ(r.exit, c.exit) << c.label;
  EXPECT_EQ(r.out, c.out) << c.label;
  std::vector<std::string> expected;
  for (const auto& line : c.err_lines)
    expected.push_back(replace_all(replace_all(line, "{site}", site().string()), "{extra}", extra().string()));
  // The order of the messages depends on how the directories are enumerated, so lines are matched
  // one to one in any order.
  EXPECT_THAT(r.err_lines, UnorderedElementsAreArray(expected)) << c.label;
  for (std::size_t i = 0; i < c.dirs.size(); ++i) {
    std::string key = c.dirs[i].where + "/" + c.dirs[i].name;
    // Membership in the removed list decides which way the check below goes, so a wrongly deleted
    // directory is noticed as well as one left behind.
    bool gone = std::find(c.removed.begin(), c.removed.end(), key) != c.removed.end();
    EXPECT_EQ(fs::exists(made[i]), !gone) << c.label << ": " << key;
  }
}

// gtest allows just letters, digits and underscores in these names, which the labels break. The
// index is used instead, and the label appears in the failure messages.
INSTANTIATE_TEST_SUITE_P(Cases, MaintenanceScript, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) { return "Case" + std::to_string(info.index); });

// The version key, through the script's own function: groups in ascending order, the
// texts of one group equal.
TEST(MaintenanceScriptVersionKey, Order) {
  // Takes the script's source as the first argument and the groups as JSON in the second.
  // Executing the source under the name "maint" defines its functions without entering a block
  // meant for "__main__". Each text is compared with the first of its group, and neighbouring
  // groups through their first texts, which covers the whole order because the order is
  // transitive. It prints "ok" or one line per mismatch.
  constexpr const char* DRIVER = R"PY(
import json, sys
ns = {"__name__": "maint"}
exec(sys.argv[1], ns)
key = ns["version_key"]
groups = json.loads(sys.argv[2])
problems = []
for group in groups:
    for text in group[1:]:
        if key(text) != key(group[0]):
            problems.append("%r != %r" % (text, group[0]))
for lower, higher in zip(groups, groups[1:]):
    if not key(lower[0]) < key(higher[0]):
        problems.append("%r !< %r" % (lower[0], higher[0]))
print("\n".join(problems) or "ok")
)PY";
  // The expected order shows that a longer release ranks higher ("1.2" below "1.2.0"), that
  // numbers compare as numbers (b2 below b10), and that dev, a, b and rc come before the final
  // release in that order. Post and local suffixes make no difference, and texts without a leading
  // number share the lowest group.
  std::string groups = R"([
    ["", "None", "word", "v", ".1"],
    ["1", " 1", "v1", "1.post1", "1+local", "1-1"],
    ["1.2", "1.2-", "01.02"],
    ["1.2.0"],
    ["2025.1.0.dev3", "2025.1.0-DEV.3", "2025.1.0_dev3"],
    ["2025.1.0a1", "2025.1.0alpha1", "2025.1.0.a.1", "2025.1.0a01"],
    ["2025.1.0a2"],
    ["2025.1.0b", "2025.1.0beta0"],
    ["2025.1.0-beta.2", "2025.1.0b2"],
    ["2025.1.0b10"],
    ["2025.1.0rc1", "2025.1.0c1", "2025.1.0pre1", "2025.1.0preview1", "2025.1.0-rc.1"],
    ["2025.1.0", "v2025.1.0", "2025.1.0.post3", "2025.1.0+abc"],
    ["2025.1.0.1"],
    ["2025.2"],
    ["2025.10.0"],
    ["99999999999999999999.0"],
    ["HUGE"]
  ])";
  // Longer than the interpreter's limit for int(): still a number, the largest here.
  std::string huge = "1" + std::string(5000, '0');
  // The placeholder stands inside JSON quotes, so the 5001 digits arrive as a string and the JSON
  // parser does not try to convert them.
  auto pos = groups.find("HUGE");
  groups.replace(pos, 4, huge);
  testworld::ScrubbedProcessEnv env;
  // The system interpreter is enough here, as the key function is called on plain texts and no
  // installed package is examined.
  auto run = platform::process::run_python_capture_bounded(
      testworld::SYSTEM_PYTHON, {"-I", "-c", DRIVER, std::string(platform::python_env::probe::maintenance_script()), groups},
      60s);
  ASSERT_TRUE(run) << run.error().chain();
  // An exception in the driver leaves the output without "ok", and the message then shows its
  // traceback.
  EXPECT_EQ(run->stdout_bytes, "ok\n") << run->stderr_bytes;
}

// --- Removal of read-only directories -------------------------------------------------

// Runs the script as an unprivileged user: directly when this process is one, through
// setpriv as uid/gid 65534 when it is root (root ignores permissions). None when neither
// is possible.
std::optional<Result> run_unprivileged(const fs::path& python, const std::string& mode) {
  // The effective user decides permission checks, so that is the one examined.
  if (::geteuid() != 0) return run_script(python, mode);
  if (!fs::exists("/usr/bin/setpriv")) return std::nullopt;
  // setpriv can exist and still be refused the change of user, for instance in a restricted
  // container. Trying it on /bin/true first keeps that apart from a failure of the script.
  auto check = testworld::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/true"});
  if (check.exit_code != 0) return std::nullopt;
  // Clearing the supplementary groups matters because root's groups could otherwise still grant
  // access to the files.
  auto run = testworld::run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", python.string(),
                             "-I", "-c", std::string(platform::python_env::probe::maintenance_script()), mode},
                            {}, std::chrono::milliseconds(60000));
  return Result{run.exit_code, run.out, split_lines(run.err)};
}

// Uses lchown because a venv holds symbolic links to the system interpreter, and following them
// would change the owner of files outside the tree. The root is handled separately, since the
// iterator yields just what lies below it.
void chown_tree(const fs::path& root, uid_t uid, gid_t gid) {
  ::lchown(root.c_str(), uid, gid);
  for (const auto& e : fs::recursive_directory_iterator(root)) ::lchown(e.path().c_str(), uid, gid);
}

// The tests first create the files, then set the owners and take away the write permission last,
// because an ordinary user could not add files afterwards.
class ReadOnlyRemoval : public ::testing::Test {
 protected:
  // The temporary directory is opened to 0755 so that uid 65534 can pass through it to the venv.
  void SetUp() override {
    testworld::make_bare_venv(venv());
    ::chmod(dir_.path().c_str(), 0755);
  }
  fs::path venv() const { return dir_ / "venv"; }
  fs::path site() const { return testworld::site_packages(venv()); }
  // A stale duplicate whose directories are read-only (a file inside a read-only
  // subdirectory: the failing unlink names the file, which is writable itself).
  fs::path make_read_only_duplicate() {
    // This higher version is the one that must survive, which makes 1.0 the stale copy. Both get a
    // RECORD so that the version alone decides.
    testsupport::write_file(site() / "other-2.0.dist-info" / "METADATA", metadata("other", "2.0"));
    testsupport::write_file(site() / "other-2.0.dist-info" / "RECORD", "");
    fs::path stale = site() / "other-1.0.dist-info";
    testsupport::write_file(stale / "METADATA", metadata("other", "1.0"));
    testsupport::write_file(stale / "RECORD", "");
    testsupport::write_file(stale / "sub" / "deeper" / "file", "x");
    return stale;
  }
  // Deleting an entry needs write permission on the directory that holds it. With these modes the
  // file, "deeper" and "sub" are each blocked by their parent until the script changes its mode.
  void make_read_only(const fs::path& stale) {
    ::chmod((stale / "sub" / "deeper").c_str(), 0555);
    ::chmod((stale / "sub").c_str(), 0500);
    ::chmod(stale.c_str(), 0555);
  }

  testsupport::TempDir dir_{"kvro"};
};

// The owner may change the mode of its own directories, so the script can recover and is expected
// to do so without a message.
TEST_F(ReadOnlyRemoval, OwnReadOnlyDirectoryIsRemovedAfterThePermissionChange) {
  fs::path stale = make_read_only_duplicate();
  // Under root the script runs as 65534, and without this change it would meet directories of
  // another owner, which is the other test.
  if (::geteuid() == 0) chown_tree(dir_.path(), 65534, 65534);
  make_read_only(stale);
  testworld::ScrubbedProcessEnv env;
  // dedupe-all is needed because plain dedupe leaves packages such as "other" alone.
  auto r = run_unprivileged(testworld::tree_python(venv()), "dedupe-all");
  if (!r) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(r->exit, 0) << ::testing::PrintToString(r->err_lines);
  EXPECT_EQ(r->out, "1\n");
  EXPECT_TRUE(r->err_lines.empty()) << ::testing::PrintToString(r->err_lines);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(site() / "other-2.0.dist-info"));
}

TEST_F(ReadOnlyRemoval, DirectoryOfAnotherOwnerCountsAsFailed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another owner";
  fs::path stale = make_read_only_duplicate();
  // Has to come before the two calls that give "deeper" and its file back to root, or it would
  // undo them.
  chown_tree(dir_.path(), 65534, 65534);
  // Root's directory inside the stale entry: the unprivileged run can neither delete its
  // file nor change its mode.
  ::lchown((stale / "sub" / "deeper").c_str(), 0, 0);
  ::lchown((stale / "sub" / "deeper" / "file").c_str(), 0, 0);
  make_read_only(stale);
  testworld::ScrubbedProcessEnv env;
  auto r = run_unprivileged(testworld::tree_python(venv()), "dedupe-all");
  if (!r) GTEST_SKIP() << "cannot run as an unprivileged user here";
  EXPECT_EQ(r->exit, 1);
  EXPECT_EQ(r->out, "0\n");
  // Stops the test before the first element is read from an empty list.
  ASSERT_EQ(r->err_lines.size(), 1u) << ::testing::PrintToString(r->err_lines);
  // Compares the beginning alone, since the rest of the message names the path that failed.
  EXPECT_TRUE(r->err_lines[0].starts_with("dedupe: could not remove stale duplicate " + stale.string() +
                                          ": [Errno 13] Permission denied"))
      << r->err_lines[0];
  // The directory counts as failed, but what else inside it may already be gone is left open here.
  EXPECT_TRUE(fs::exists(stale / "sub" / "deeper" / "file"));
  EXPECT_TRUE(fs::exists(site() / "other-2.0.dist-info"));
}

}  // namespace
