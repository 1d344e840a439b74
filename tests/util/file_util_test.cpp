/*
 * Checks file helpers against a real file system: atomic replacement through a temporary name and
 * a rename, log rotation, directory creation, and reading or opening that refuses entries other
 * than regular files. Tests that touch the disk work in their own temporary directory and look at
 * what is left there as well as at the result. Temporary names come from a process-wide counter,
 * so tests here read it first and do not assume a value. Cases that need a fresh counter, another
 * user or a killed writer run helper programs in their own process.
 */
#include "util/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/planted_entry.h"
#include "support/test_support.h"

extern char** environ;

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// Exact lists are how the tests notice a leftover temporary file.
std::vector<std::string> dir_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Uses lstat, so a link's own mode is reported and not its target's. The mask drops the file type
// and keeps the permission, set-id and sticky bits.
mode_t file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs the body with the working directory changed, then changes back.
template <class F>
void in_directory(const fs::path& dir, F&& body) {
  // The working directory belongs to the whole process. A failed ASSERT inside the body only
  // leaves that lambda, so the directory is still changed back.
  fs::path old = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(old);
}

std::string helper(const std::string& name) { return testsupport::helper_dir() / name; }

}  // namespace

TEST(AtomicWrite, RefusesPathsWithoutParentOrFileName) {
  TempDir dir("kvaw");
  struct Case {
    std::string target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"settings.json", R"(cannot atomically write to a path without a parent directory: "settings.json")"},
      {"/", R"(cannot atomically write to a path without a parent directory: "/")"},
      {"sub/", R"(path has no file name: "sub/")"},
      {"sub/..", R"(path has no file name: "sub/..")"},
  };
  // The targets are relative, so they must resolve inside the temporary directory; the listing
  // after the loop would then show a file made by mistake.
  in_directory(dir.path(), [&] {
    for (const auto& c : cases) {
      uint64_t before = util::TMP_COUNTER.load();
      auto r = util::atomic_write(c.target, "x");
      ASSERT_FALSE(r) << c.target;
      EXPECT_EQ(r.error().chain(), c.message);
      EXPECT_EQ(util::TMP_COUNTER.load(), before) << "no counter value taken for " << c.target;
    }
  });
  EXPECT_TRUE(dir_names(dir.path()).empty());
}

TEST(AtomicWrite, ReplacesContentsWith0600AndLeavesNoTempFile) {
  // Without the flushes to disk the result is the same for every reader.
  for (auto durability : {util::Durability::Synced, util::Durability::Unsynced}) {
    SCOPED_TRACE(durability == util::Durability::Synced ? "synced" : "unsynced");
    TempDir dir("kvaw");
    fs::path target = dir / "settings.json";
    testsupport::write_file(target, "old contents that are longer");
    // Set a mode other than 0600, so that the later check can tell a fresh file from one that took
    // over the old permissions.
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);

    // The explicit length 9 keeps the NUL and the five bytes after it; as a plain C string the
    // text would end after "new".
    ASSERT_TRUE(util::atomic_write(target, std::string_view("new\0bytes", 9), durability));
    EXPECT_EQ(testsupport::read_file(target), std::string("new\0bytes", 9));
    EXPECT_EQ(file_mode(target), 0600u) << "the old mode is not carried over";

    std::string owned = "second";
    ASSERT_TRUE(util::atomic_write(target, owned, durability));
    EXPECT_EQ(testsupport::read_file(target), "second");
    EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"settings.json"});

    ASSERT_TRUE(util::atomic_write(dir / "empty", "", durability));
    EXPECT_EQ(testsupport::read_file(dir / "empty"), "");
  }
}

TEST(AtomicWrite, FreshProcessUsesCounterValuesZeroAndOne) {
  TempDir dir("kvaw");
  // Other tests may already have moved the counter of this process, so only a new process can show
  // that it starts at 0.
  auto res = testsupport::run_process({helper("atomic_write_counter"), dir.path()});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  auto nl = res.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string pid = res.out.substr(0, nl);
  EXPECT_EQ(res.out.substr(nl + 1), ".f." + pid + ".0.tmp\n.f." + pid + ".1.tmp\n");
  EXPECT_EQ(testsupport::read_file(dir / "f"), "second");
  // The names the writer really made are the ones the clean-up of leftovers reads back.
  const pid_t writer = std::stoi(pid);
  std::istringstream created(res.out.substr(nl + 1));
  std::vector<std::optional<util::TempName>> parsed;
  for (std::string name; std::getline(created, name);) parsed.push_back(util::parse_temp_name(name, "f"));
  EXPECT_EQ(parsed, (std::vector<std::optional<util::TempName>>{util::TempName{writer, 0}, util::TempName{writer, 1}}));
}

TEST(TempName, ReadsBackWhatItMakesAndNothingElse) {
  // The form is a dot, the file name, the pid, the counter and "tmp", joined by dots. The pid
  // keeps processes apart, and the counter keeps the writes of one process apart.
  EXPECT_EQ(util::temp_name_for("backend.json", 4242, 7), ".backend.json.4242.7.tmp");
  EXPECT_EQ(util::atomic_write_temp_path("/d/backend.json", 3),
            fs::path("/d") / util::temp_name_for("backend.json", ::getpid(), 3));
  // The largest 64-bit counter must survive the round trip, and the dot inside "a.b" must not be
  // taken for a separator.
  EXPECT_EQ(util::parse_temp_name(util::temp_name_for("a.b", 1, 18446744073709551615u), "a.b"),
            (util::TempName{1, 18446744073709551615u}));
  // A name that is not valid UTF-8 is written and read back the same way.
  const std::string odd = "r\xff.json";
  EXPECT_EQ(util::parse_temp_name(util::temp_name_for(odd, 9, 2), odd), (util::TempName{9, 2}));

  // The parser must accept only what the writer could have made, since the clean-up of leftovers
  // goes by these names. Leading zeros and signs are refused because the writer does not print
  // them. 99999999999 does not fit a 32-bit pid, and 99999999999999999999 is above the largest
  // 64-bit counter.
  const struct {
    const char* file_name;
    const char* name;
  } refused[] = {
      {".backend.json.42.0.tmp", "settings.json"},  // another file's
      {".backend.json.42.0.tmp", "json"},
      {".backend.json.42.0.tmp", "backend"},
      {".backend.json.42.x.tmp", "backend.json"},   // not a counter
      {".backend.json.42..tmp", "backend.json"},
      {".backend.json..0.tmp", "backend.json"},     // no pid
      {".backend.json.0.0.tmp", "backend.json"},
      {".backend.json.-5.0.tmp", "backend.json"},
      {".backend.json.+5.0.tmp", "backend.json"},
      {".backend.json.042.0.tmp", "backend.json"},  // not as the writer writes it
      {".backend.json.42.00.tmp", "backend.json"},
      {".backend.json.42.0.1.tmp", "backend.json"},
      {".backend.json.42.tmp", "backend.json"},
      {".backend.json.42.0.tmp.1", "backend.json"},
      {".backend.json.42.0", "backend.json"},
      {"backend.json.42.0.tmp", "backend.json"},
      {".backend.json.99999999999.0.tmp", "backend.json"},  // no pid
      {".backend.json.42.99999999999999999999.tmp", "backend.json"},
      {".tmp", ""},
  };
  for (const auto& c : refused) EXPECT_FALSE(util::parse_temp_name(c.file_name, c.name)) << c.file_name << " " << c.name;
}

TEST(AtomicWrite, SkipsAStaleTempFileOrLinkOfTheSameName) {
  TempDir dir("kvaw");
  fs::path target = dir / "marker";
  fs::path outside = dir / "outside";
  testsupport::write_file(outside, "outside");
  // With the counter at 7, say, names 7 and 8 are taken below, the write succeeds with 9, and the
  // counter ends at 10.
  uint64_t next = util::TMP_COUNTER.load();
  // A crashed process with our pid left one temporary file; a link sits at the next name.
  fs::path stale = util::atomic_write_temp_path(target, next);
  fs::path planted = util::atomic_write_temp_path(target, next + 1);
  testsupport::write_file(stale, "stale");
  fs::create_symlink(outside, planted);

  ASSERT_TRUE(util::atomic_write(target, "fresh"));
  EXPECT_EQ(testsupport::read_file(target), "fresh");
  EXPECT_EQ(testsupport::read_file(stale), "stale");
  EXPECT_EQ(testsupport::read_file(outside), "outside");
  EXPECT_TRUE(fs::is_symlink(planted));
  EXPECT_EQ(util::TMP_COUNTER.load(), next + 3);
}

TEST(AtomicWrite, FailedRenameReportsContextAndRemovesTempFile) {
  TempDir dir("kvaw");
  fs::path target = dir / "target";
  testsupport::write_file(target / "keep", "kept");  // a non-empty directory in the way
  // The temporary file can be written here; only the rename fails, because a file cannot replace a
  // directory.
  auto r = util::atomic_write(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed renaming temp file into place for \"" + target.string() + "\"");
  EXPECT_EQ(r.error().messages().size(), 2u);
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(testsupport::read_file(target / "keep"), "kept");
}

TEST(AtomicWrite, MissingDirectoryReportsTempFileContext) {
  TempDir dir("kvaw");
  fs::path target = dir / "missing" / "settings.json";
  auto r = util::atomic_write(target, "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "failed writing temp file for \"" + target.string() +
                                   "\": No such file or directory (os error 2)");
}

TEST(AtomicWrite, UnwritableDirectoryAsUnprivilegedUser) {
  // Root passes the permission check that has to fail here, so a helper does the write as another
  // uid, and switching to that uid needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to uid 65534";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
  TempDir dir("kvaw");
  // Mode 0755 lets the other uid reach the target but not add names to the directory, and adding
  // the temporary file is the step that must fail.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  fs::path target = dir / "settings.json";
  testsupport::write_file(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0666), 0);  // even a writable target stays untouched

  auto res = testsupport::run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                       "--clear-groups", helper("atomic_write_tool"), "once",
                                       target.string(), "new"});
  // Exit codes 126 and 127 are the usual ones for a command that cannot be run or found. Such a
  // failure says nothing about atomic_write, so the test is skipped.
  if (res.exit_code == 126 || res.exit_code == 127 || res.err.find("setpriv") != std::string::npos)
    GTEST_SKIP() << "cannot run the helper as uid 65534: " << res.err;
  ASSERT_EQ(res.exit_code, 1) << res.out << res.err;
  std::string ctx = "failed writing temp file for \"" + target.string() + "\"";
  EXPECT_EQ(res.out, ctx + "\n" + ctx + ": Permission denied (os error 13)\n");
  EXPECT_EQ(testsupport::read_file(target), "old");
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicWrite, KilledWriterNeverLeavesPartialOrEmptyFile) {
  TempDir dir("kvaw");
  fs::path target = dir / "settings.json";
  constexpr size_t kSize = 256 * 1024;
  testsupport::write_file(target, std::string(kSize, 'z'));
  const std::string tool = helper("atomic_write_tool");
  const std::string size = std::to_string(kSize);
  for (int round = 0; round < 20; ++round) {
    struct stat before {};
    // A rename puts a new inode at the path, so a number that differs from this one shows a
    // completed replacement.
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>("loop"),
                    const_cast<char*>(target.c_str()), const_cast<char*>(size.c_str()), nullptr};
    pid_t pid;
    ASSERT_EQ(::posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ), 0);
    // Wait for the writer's first completed replacement (a new inode), then kill it at a
    // different moment of its next writes each round.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat now {};
    // The deadline keeps a stuck writer from hanging the test; the inode check after the kill then
    // reports that nothing was replaced.
    while (::stat(target.c_str(), &now) == 0 && now.st_ino == before.st_ino &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    // The delay goes from 500 microseconds in round 0 to 500 + 997 * 12 = 12464 in round 12, then
    // starts over in round 13.
    std::this_thread::sleep_for(std::chrono::microseconds(500 + 997 * (round % 13)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Reap the writer before reading the file, so that it can no longer change it and no zombie is
    // left.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own in round " << round;
    ASSERT_NE(now.st_ino, before.st_ino) << "the writer never replaced the file in round " << round;

    std::string got = testsupport::read_file(target);
    ASSERT_EQ(got.size(), kSize) << "round " << round;
    // A complete file holds one repeated byte, so a second byte value would mean parts of two
    // writes. Leftover temporary files are not checked, as a process ended by SIGKILL cannot
    // remove its own.
    ASSERT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "mixed contents in round " << round;
  }
}

TEST(RotateLog, Table) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    Files before;
    unsigned keep;
    Files after;
  };
  // Moves have to run from the highest slot down, or a file would be overwritten before it has
  // moved. With keep 3, log.2 goes to log.3, log.1 to log.2, then log to log.1, and the old log.3
  // is lost. Slots above keep stay as they are, and without a log nothing moves.
  const std::vector<Case> cases = {
      {"full set, keep 3",
       {{"log", "L"}, {"log.1", "1"}, {"log.2", "2"}, {"log.3", "3"}},
       3,
       {{"log.1", "L"}, {"log.2", "1"}, {"log.3", "2"}}},
      {"gap, keep 3", {{"log", "L"}, {"log.2", "2"}}, 3, {{"log.1", "L"}, {"log.3", "2"}}},
      {"keep 1", {{"log", "L"}, {"log.1", "1"}, {"log.2", "2"}}, 1, {{"log.1", "L"}, {"log.2", "2"}}},
      {"keep 0", {{"log", "L"}, {"log.1", "1"}}, 0, {{"log", "L"}, {"log.1", "1"}}},
      {"no log", {{"log.1", "1"}, {"log.2", "2"}}, 3, {{"log.1", "1"}, {"log.2", "2"}}},
      {"nothing", {}, 3, {}},
  };
  for (const auto& c : cases) {
    TempDir dir("kvrl");
    for (const auto& [name, text] : c.before) testsupport::write_file(dir / name, text);
    ASSERT_TRUE(util::rotate_log(dir / "log", c.keep)) << c.name;
    Files after;
    for (const auto& name : dir_names(dir.path())) after[name] = testsupport::read_file(dir / name);
    EXPECT_EQ(after, c.after) << c.name;
  }
}

TEST(RotateLog, OnlyTheFinalMoveFails) {
  TempDir dir("kvrl");
  fs::path log = dir / "dashboard.log";
  testsupport::write_file(log, "L");
  testsupport::write_file(dir / "dashboard.log.1" / "blocker", "");  // a directory in the way
  auto r = util::rotate_log(log, 1);  // keep 1: nothing shifts the directory away
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed rotating log \"" + log.string() + "\" -> \"" +
                                     (dir / "dashboard.log.1").string() + "\"");
  EXPECT_EQ(r.error().messages().size(), 2u);
  EXPECT_EQ(testsupport::read_file(log), "L");
}

TEST(RotateLog, LinksAndSpecialEntriesGoAsideUnfollowed) {
  TempDir dir("kvrl");
  const fs::path log = dir / "dashboard.log";
  const fs::path target = dir / "never-made";
  ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);  // dangling
  ASSERT_EQ(::mkfifo((dir / "dashboard.log.1").c_str(), 0600), 0);
  ASSERT_TRUE(util::rotate_log(log, 3));
  // symlink_status looks at the entry itself. A plain exists would follow the dangling link and
  // report nothing even if the link were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(log)));
  EXPECT_EQ(fs::read_symlink(dir / "dashboard.log.1"), target);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir / "dashboard.log.2")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
}

// The number is added to the text as it stands, without asking for a file name: an empty path
// gives ".3", and "logs/" keeps its slash and gives "logs/.4".
TEST(Numbered, AppendsTheNumberToTheFileName) {
  EXPECT_EQ(util::numbered("/var/logs/dashboard.log", 2), fs::path("/var/logs/dashboard.log.2"));
  EXPECT_EQ(util::numbered("dashboard.log", 1), fs::path("dashboard.log.1"));
  EXPECT_EQ(util::numbered("", 3), fs::path(".3"));
  EXPECT_EQ(util::numbered("logs/", 4), fs::path("logs/.4"));
}

TEST(RenameReplacing, ReplacesDestinationAndReportsRenameError) {
  TempDir dir("kvrr");
  testsupport::write_file(dir / "a", "A");
  testsupport::write_file(dir / "b", "B");
  ASSERT_TRUE(util::rename_replacing(dir / "a", dir / "b"));
  EXPECT_EQ(dir_names(dir.path()), std::vector<std::string>{"b"});
  EXPECT_EQ(testsupport::read_file(dir / "b"), "A");

  // The first rename used up the source, so the same call now finds none. The error carries no
  // path; a caller that wants one in the message has to add it.
  auto r = util::rename_replacing(dir / "a", dir / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "No such file or directory (os error 2)");
}

TEST(CreateDirAll, CreatesAncestorsWithModeBeforeUmask) {
  TempDir dir("kvcd");
  // The umask is process-wide. It is cleared to show the mode that is asked for, and put back
  // before the first ASSERT, since a failed one would return with the mask still changed.
  mode_t old = ::umask(0);
  auto r = util::create_dir_all(dir / "a" / "b" / "c");
  ::umask(022);
  auto r2 = util::create_dir_all(dir / "x" / "y");
  ::umask(old);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r2);
  EXPECT_EQ(file_mode(dir / "a"), 0777u);
  EXPECT_EQ(file_mode(dir / "a" / "b" / "c"), 0777u);
  EXPECT_EQ(file_mode(dir / "x" / "y"), 0755u);

  EXPECT_TRUE(util::create_dir_all(dir / "a" / "b")) << "an existing directory is fine";
  fs::create_directory_symlink(dir / "a", dir / "link");
  EXPECT_TRUE(util::create_dir_all(dir / "link")) << "a link to a directory is fine";

  testsupport::write_file(dir / "file", "");
  auto f = util::create_dir_all(dir / "file");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().chain(), "File exists (os error 17)");
  // A file as the last name gives EEXIST, while a file in the middle of the path gives ENOTDIR.
  auto g = util::create_dir_all(dir / "file" / "sub");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().chain(), "Not a directory (os error 20)");
}

TEST(ReadFile, ReadsBytesAndReportsIoErrors) {
  TempDir dir("kvrf");
  std::string bytes("a\0\xff\n", 4);
  bytes += std::string(200000, 'z');
  testsupport::write_file(dir / "f", bytes);
  auto r = util::read_file(dir / "f");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, bytes);

  auto missing = util::read_file(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().os_error(), ENOENT);

  auto isdir = util::read_file(dir.path());
  ASSERT_FALSE(isdir);
  EXPECT_EQ(isdir.error().chain(), "Is a directory (os error 21)");
}

// What stands at the path decides: special files are refused at once (never waited on),
// links only when asked, the size bound holds for files that report no size too.
TEST(ReadFile, RefusesSpecialFilesLinksAndOversizeWithoutBlocking) {
  TempDir dir("kvrs");
  testsupport::write_file(dir / "f", "0123456789");
  // No process writes to this fifo, so a blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir / "f").c_str(), (dir / "link").c_str()), 0);

  struct Case {
    std::string name;
    util::ReadOptions options;
    std::optional<std::string> error;  // none: reads "0123456789"
  };
  // max_bytes is inclusive: the ten-byte file passes with 10 and fails with 9. Error 40 is ELOOP,
  // which open gives for a link when it is told not to follow one.
  const std::vector<Case> cases = {
      {"f", {}, std::nullopt},
      {"fifo", {}, "not a regular file"},
      {"link", {}, std::nullopt},
      {"link", {.follow_links = false}, "Too many levels of symbolic links (os error 40)"},
      {"f", {.max_bytes = 10}, std::nullopt},
      {"f", {.max_bytes = 9}, "file is larger than 9 bytes"},
      {"f", {.owner_only = true}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = util::read_file(dir / c.name, c.options);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().chain(), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(*r, "0123456789");
    }
  }

  // This device has no end of file, so the type must be checked before anything tries to read it
  // all.
  auto dev = util::read_file("/dev/zero");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().chain(), "not a regular file");
  // /proc files report size 0; the bound still applies while reading.
  EXPECT_TRUE(util::read_file("/proc/self/status"));
  auto big = util::read_file("/proc/self/maps", {.max_bytes = 8});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().chain(), "file is larger than 8 bytes");
}

TEST(OpenRegularFile, OnlyARegularFileOfOursIsOpenedAndNothingElseIsTouched) {
  using testsupport::Planted;
  TempDir dir("kvor");
  const std::string kText = "0123456789";
  testsupport::write_file(dir / "file", kText);
  const fs::path outside = dir / "outside";  // where a link leads

  // The text depends on the kind of entry alone and is the same for reading, appending and
  // truncating. A hard link is the one kind that reading accepts, so the loop handles that pair
  // before it asks for an error.
  auto expected_error = [](Planted kind) -> std::string {
    switch (kind) {
      case Planted::LinkOutside:
      case Planted::DanglingLink: return "Too many levels of symbolic links (os error 40)";
      case Planted::HardLink: return "file has a second name (a hard link)";
      case Planted::Directory: return "Is a directory (os error 21)";
      case Planted::Fifo:
      case Planted::Socket: return "not a regular file";
      case Planted::ForeignFile: return "file is not owned by this user";
    }
    return "";
  };
  util::RegularFileOptions create;
  // Creation is allowed for the writing modes so that the dangling link is a real test: an open
  // that followed it would make the file it points to.
  create.create_mode = 0600;
  // Truncate comes last, so the file keeps its text through the earlier opens and is empty only
  // after the loop.
  const std::vector<std::pair<util::FileAccess, util::RegularFileOptions>> accesses = {
      {util::FileAccess::Read, {}}, {util::FileAccess::Append, create}, {util::FileAccess::Truncate, create}};
  for (const auto& [access, options] : accesses) {
    SCOPED_TRACE("access " + std::to_string(static_cast<int>(access)));
    auto opened = util::open_regular_file(dir / "file", access, options);
    ASSERT_TRUE(opened) << opened.error().chain();
    // A flag that keeps the open from waiting on a fifo must not stay on the descriptor, where it
    // would change how the caller's later reads and writes behave.
    EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0) << "handed out blocking";
    EXPECT_NE(::fcntl(opened->get(), F_GETFD) & FD_CLOEXEC, 0);

    for (const auto& entry : testsupport::planted_entries()) {
      SCOPED_TRACE(entry.name);
      const fs::path at = dir / "entry";
      fs::remove_all(at);
      fs::remove_all(outside);
      testsupport::plant(entry.kind, at, outside);
      if (entry.kind == Planted::HardLink && access == util::FileAccess::Read) {
        // Reading through a second name writes nothing: it is read like any file of ours.
        auto read = util::open_regular_file(at, access, options);
        ASSERT_TRUE(read) << read.error().chain();
        EXPECT_EQ(util::read_all(read->get(), 1024).value_or(""), "not yours\n");
        testsupport::expect_untouched(entry.kind, at, outside);
        continue;
      }
      auto refused = util::open_regular_file(at, access, options);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().chain(), expected_error(entry.kind));
      // is_refused_entry marks an entry that is there but not acceptable, as opposed to a failure
      // such as a missing file.
      EXPECT_TRUE(util::is_refused_entry(refused.error()));
      if (entry.kind == Planted::HardLink) {
        EXPECT_EQ(refused.error().os_error(), EMLINK);
      }
      // As it was: no link target made, nothing emptied or appended.
      EXPECT_TRUE(testsupport::is_planted(entry.kind, at, outside));
      testsupport::expect_untouched(entry.kind, at, outside);
    }
  }
  // The one file of ours was emptied by the truncating open.
  EXPECT_EQ(testsupport::read_file(dir / "file"), "");

  // Following a link is for reading only; a link is never followed where a file may be made.
  fs::remove_all(dir / "entry");
  fs::remove_all(outside);
  testsupport::plant(Planted::LinkOutside, dir / "entry", outside);
  util::RegularFileOptions follow;
  follow.follow_links = true;
  EXPECT_TRUE(util::open_regular_file(dir / "entry", util::FileAccess::Read, follow));
  fs::remove_all(dir / "entry");
  fs::remove_all(outside);
  testsupport::plant(Planted::DanglingLink, dir / "entry", outside);
  // follow_links is still true here. Permission to create has to win over it, or the append would
  // make a file at the link's target.
  follow.create_mode = 0600;
  EXPECT_FALSE(util::open_regular_file(dir / "entry", util::FileAccess::Append, follow));
  testsupport::expect_untouched(Planted::DanglingLink, dir / "entry", outside);
}

TEST(OpenRegularFile, CreatesOnlyWhereAskedAndExclusiveMeansNew) {
  TempDir dir("kvor");
  const fs::path fresh = dir / "fresh";
  // Without create_mode a missing file is not made. ENOENT does not count as a refused entry, so
  // callers can tell an absent file from a wrong one.
  auto missing = util::open_regular_file(fresh, util::FileAccess::Append);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  EXPECT_FALSE(util::is_refused_entry(missing.error()));

  util::RegularFileOptions exclusive;
  exclusive.create_mode = 0640;
  exclusive.exclusive = true;
  // A fixed mask makes the resulting mode certain: 0640 has none of the bits in 022, so the file
  // gets exactly 0640.
  const mode_t old_mask = ::umask(022);
  auto made = util::open_regular_file(fresh, util::FileAccess::Truncate, exclusive);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().chain();
  EXPECT_EQ(file_mode(fresh), 0640u);
  // One byte of content lets the last check see whether the refused second open emptied the file.
  ASSERT_EQ(::write(made->get(), "x", 1), 1);

  auto again = util::open_regular_file(fresh, util::FileAccess::Truncate, exclusive);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().chain(), "File exists (os error 17)");
  EXPECT_EQ(testsupport::read_file(fresh), "x");
}
