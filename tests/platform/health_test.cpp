/*
 * Exercises the repair counters and the configuration probe with real files, processes and
 * environment variables. A counter is a small text file whose unreadable or malformed content
 * counts as 0; the repair budget is built on it, and a count that cannot be saved refuses the
 * repair. The probe makes a private directory under TMPDIR, writes a fixed config there, runs an
 * interpreter on it and removes the directory, even after a hang or a failed start. It has three
 * outcomes: an error when it could not be carried out, text when the config was rejected, and
 * nullopt when it was accepted.
 */
#include "platform/health/health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "logging/log.h"
#include "support/test_support.h"
#include "support/test_world.h"

namespace fs = std::filesystem;
namespace health = platform::health;
using logging::Level;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

// The name holds the process id and the attempt number. The probe runs in this process, so the
// tests can work out the names it will try and occupy them beforehand.
std::string probe_dir_name(unsigned attempt) {
  return "korvane-desktop-probe-" + std::to_string(::getpid()) + "-" + std::to_string(attempt);
}

// rfind with position 0 can match only at the start, so this is a prefix test. An empty result
// shows that the probe left nothing behind.
std::vector<std::string> probe_dirs_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.rfind("korvane-desktop-probe-", 0) == 0) names.push_back(name);
  }
  return names;
}

// The mode is 0750, so the script can be executed as the interpreter. The probe passes -I -m
// korvane config and then the file, which makes $5 the config path in the script bodies that use
// it.
void write_script(const fs::path& path, const std::string& body) {
  testsupport::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace

// --- counters ------------------------------------------------------------------------

TEST(HealthCounter, ReadsTheTextForgivingly) {
  TempDir dir{"kvhc"};
  const fs::path file = dir / "counter";
  struct Case {
    std::string text;
    std::uint32_t expected;
  };
  // The value must fit 32 bits: 4294967295 is the largest, and one more reads 0 instead of
  // wrapping or being clamped. One leading plus is accepted, a second sign is not, and white space
  // is trimmed at the ends but not between digits.
  const std::vector<Case> cases = {
      {" 1\n", 1},          {"+2", 2},        {"0", 0},
      {"4294967295", 4294967295u},            {"\t 007 \r\n", 7},
      {"\u00a012\u2003", 12},                 // Unicode white space is trimmed
      {"-1", 0},            {"x", 0},         {"4294967296", 0},
      {"99999999999999999999", 0},            {"", 0},
      {"+", 0},             {"++1", 0},       {"+-1", 0},
      {"1 2", 0},           {"1x", 0},        {"0x10", 0},
      {"\u0661", 0},        // an Arabic-Indic digit is not an ASCII digit
  };
  for (const auto& c : cases) {
    testsupport::write_file(file, c.text);
    EXPECT_EQ(health::read_counter(file), c.expected) << "text " << q(c.text);
  }
  EXPECT_EQ(health::read_counter(dir / "missing"), 0u);
  EXPECT_EQ(health::read_counter(dir.path()), 0u) << "a directory is unreadable, so 0";
}

// Only a small regular file of our own counts: anything else is unreadable, so 0, and a
// FIFO is never waited on.
TEST(HealthCounter, SpecialFilesLinksAndOversizeReadAsZeroAtOnce) {
  TempDir dir{"kvhc"};
  testsupport::write_file(dir / "one", "1");
  ASSERT_EQ(::symlink("one", (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Trimmed, these 5001 bytes would read as 1; the size alone turns the result into 0.
  testsupport::write_file(dir / "padded", "1" + std::string(5000, ' '));
  EXPECT_EQ(health::read_counter(dir / "one"), 1u);
  for (const char* name : {"link", "fifo", "padded"}) EXPECT_EQ(health::read_counter(dir / name), 0u) << name;
  // The budget reads the same way: a link to a spent counter is no counter.
  testsupport::write_file(dir / "spent", "2");
  // Were the link followed, the count would be 2 and the budget spent. It reads 0 instead.
  ASSERT_EQ(::symlink("spent", (dir / health::REPAIR_COUNT_FILE).c_str()), 0);
  EXPECT_TRUE(health::repair_budget_left(dir.path()));
}

TEST(HealthCounter, BumpWritesPlainDecimalText) {
  TempDir dir{"kvhc"};
  const fs::path file = dir / "counter";
  logging::testing::Capture cap;
  // bump_counter stores the number it is given and does not add to the old one. The digits are
  // written without a newline, and the second call replaces the first text.
  EXPECT_TRUE(health::bump_counter(file, 3));
  EXPECT_EQ(testsupport::read_file(file), "3");
  EXPECT_TRUE(health::bump_counter(file, 4294967295u));
  EXPECT_EQ(testsupport::read_file(file), "4294967295");
  EXPECT_EQ(cap.count(Level::Warn), 0u);
}

TEST(HealthCounter, UnwritableCounterWarnsWithTheWholeChainAndDeniesTheRepair) {
  TempDir dir{"kvhc"};
  // A directory in the counter's place: no write can replace it, whoever runs the test.
  const fs::path counter = dir / ".repair-count";
  fs::create_directory(counter);
  logging::testing::Capture cap;
  EXPECT_FALSE(health::bump_counter(counter, 1));
  // The directory reads as 0, so there is budget, but the new count 1 cannot be stored and the
  // repair is refused: uncounted repairs could go on without limit. Together with the bump above
  // this gives the two warnings.
  EXPECT_FALSE(health::may_repair_tree(dir.path()));
  auto warns = cap.records();
  ASSERT_EQ(warns.size(), 2u);
  for (const auto& r : warns) {
    EXPECT_EQ(r.level, Level::Warn);
    EXPECT_EQ(r.target, "korvane_desktop::platform::health");
    EXPECT_EQ(r.message.rfind("Could not persist counter to " + q(counter) + ": failed renaming temp file", 0), 0u)
        << r.message;
    EXPECT_NE(r.message.find("(os error 21)"), std::string::npos) << "the chain reaches the I/O error: " << r.message;
  }
  EXPECT_TRUE(fs::is_directory(counter));
}

TEST(HealthCounter, ReadOnlyDirectoryAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the helper as uid 65534";
  TempDir dir{"kvhc"};
  // Permission bits do not stop root, hence the child process under another uid. With mode 0755
  // and root as owner, uid 65534 can enter and read the directory but cannot create the temporary
  // file through which a counter is written.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  const fs::path tool = testsupport::helper_dir() / "health_counter_tool";
  const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

  auto argv = as_nobody;
  argv.insert(argv.end(), {tool.string(), "bump", (dir / "counter").string(), "1"});
  auto bump = testsupport::run_process(argv);
  // The helper exits with 0 even when the bump fails; the verdict is the first line of its output,
  // followed by the log text.
  ASSERT_EQ(bump.exit_code, 0) << bump.err;
  EXPECT_EQ(bump.out.rfind("false\nCould not persist counter to " + q(dir / "counter") + ": failed writing temp file", 0),
            0u)
      << bump.out;
  EXPECT_NE(bump.out.find("Permission denied (os error 13)"), std::string::npos) << bump.out;

  argv = as_nobody;
  argv.insert(argv.end(), {tool.string(), "may-repair", dir.path().string()});
  auto repair = testsupport::run_process(argv);
  ASSERT_EQ(repair.exit_code, 0) << repair.err;
  EXPECT_EQ(repair.out.rfind("false\nCould not persist counter to " + q(dir / ".repair-count"), 0), 0u) << repair.out;
  EXPECT_FALSE(fs::exists(dir / ".repair-count"));
}

TEST(RepairBudget, TwoRepairsThenRefusedUntilCleared) {
  TempDir parent{"kvhb"};
  const fs::path counter = parent / ".repair-count";
  logging::testing::Capture cap;

  // repair_budget_left only reads, while may_repair_tree also spends: the count goes 0, 1, 2, and
  // then both say no.
  EXPECT_TRUE(health::repair_budget_left(parent.path()));
  EXPECT_TRUE(health::may_repair_tree(parent.path()));
  EXPECT_EQ(testsupport::read_file(counter), "1");
  EXPECT_TRUE(health::repair_budget_left(parent.path()));
  EXPECT_TRUE(health::may_repair_tree(parent.path()));
  EXPECT_EQ(testsupport::read_file(counter), "2");
  EXPECT_FALSE(health::repair_budget_left(parent.path()));
  EXPECT_FALSE(health::may_repair_tree(parent.path()));
  EXPECT_EQ(testsupport::read_file(counter), "2") << "a refused repair writes nothing";

  // A count above the limit is refused like the limit itself. A rewrite in plain decimal would
  // lose the newline of "7\n", so its survival shows that the refusal did not touch the file.
  testsupport::write_file(counter, "7\n");
  EXPECT_FALSE(health::repair_budget_left(parent.path()));
  EXPECT_FALSE(health::may_repair_tree(parent.path()));
  EXPECT_EQ(testsupport::read_file(counter), "7\n");

  // A garbled counter reads 0: a full budget.
  testsupport::write_file(counter, "-1");
  EXPECT_TRUE(health::repair_budget_left(parent.path()));
  EXPECT_TRUE(health::may_repair_tree(parent.path()));
  EXPECT_EQ(testsupport::read_file(counter), "1");

  health::clear_repair_count(parent.path());
  EXPECT_FALSE(fs::exists(counter));
  EXPECT_TRUE(health::repair_budget_left(parent.path()));
  EXPECT_EQ(cap.records().size(), 0u);
}

TEST(RepairBudget, ClearWithoutAFileLogsNothingAndAFailureWarns) {
  TempDir parent{"kvhb"};
  logging::testing::Capture cap;
  health::clear_repair_count(parent.path());
  EXPECT_TRUE(cap.records().empty());

  // Something that cannot be unlinked as a file.
  fs::create_directory(parent / ".repair-count");
  // Removing a directory as if it were a file gives error 21 on Linux. A missing counter, as
  // above, is already the wanted state and so is no failure.
  health::clear_repair_count(parent.path());
  auto records = cap.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].message, "Could not clear the repair counter at " + q(parent / ".repair-count") +
                                    " (Is a directory (os error 21)); a future repair may be refused as budget-spent");
}

// --- the probe -----------------------------------------------------------------------

TEST(HealthProbe, ConfigIsExactlyTheFourLines) {
  // The lines take 9, 20, 7 and 18 bytes with their newlines, 54 in all. The fake interpreter in a
  // later test counts the same 54 in the file it is given.
  EXPECT_EQ(health::PROBE_CONFIG.size(), 54u);
  EXPECT_EQ(health::PROBE_CONFIG, "korvane:\n  name: healthprobe\nesp32:\n  board: esp32dev\n");
}

TEST(HealthProbe, TempDirIsTmpdirElseTmp) {
  {
    ScopedEnv t("TMPDIR", "/some/where");
    EXPECT_EQ(health::system_temp_dir(), fs::path("/some/where"));
  }
  {
    ScopedEnv t("TMPDIR", "reltmp");
    EXPECT_EQ(health::system_temp_dir(), fs::current_path() / "reltmp");
  }
  {
    ScopedEnv t("TMPDIR", "");
    EXPECT_EQ(health::system_temp_dir(), fs::path("/tmp"));
  }
  {
    ScopedEnv t("TMPDIR", std::nullopt);
    EXPECT_EQ(health::system_temp_dir(), fs::path("/tmp"));
  }
}

// A stand-in interpreter that reports what it was given and where, then rejects.
TEST(HealthProbe, SkipsATakenNameAndMakesAPrivateDirectoryAndFile) {
  TempDir tmp{"kvhp"};
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const fs::path python = tmp / "fake" / "python3";
  // The report goes to stderr and the config itself to stdout, so the returned text shows both
  // streams and their order. Exit status 3 makes the run a rejection; with 0 the probe would
  // return nullopt and the report would be lost.
  write_script(python,
               "cfg=\"$5\"\n"
               "echo \"args: $1 $2 $3 $4\" >&2\n"
               "echo \"cwd: $(pwd)\" >&2\n"
               "echo \"config: $cfg\" >&2\n"
               "echo \"modes: $(stat -c %a \"$(dirname \"$cfg\")\") $(stat -c %a \"$cfg\")\" >&2\n"
               "echo \"bytes: $(wc -c < \"$cfg\")\" >&2\n"
               "cat \"$cfg\"\n"
               "exit 3\n");
  fs::create_directory(tmp / probe_dir_name(0));
  // tmp/elsewhere does not exist, so the link dangles, yet its name is taken all the same. With 0
  // and 1 occupied, attempt 2 is the first that can succeed.
  fs::create_directory_symlink(tmp / "elsewhere", tmp / probe_dir_name(1));  // a planted link is skipped too

  logging::testing::Capture cap;
  // The umask belongs to the whole process. It is put back before the first ASSERT, which could
  // leave the test early.
  const mode_t old_umask = ::umask(0);  // the modes must not depend on the umask
  auto result = health::korvane_config_probe(python);
  ::umask(old_umask);
  ASSERT_TRUE(result) << result.error().chain();
  ASSERT_TRUE(result->has_value());
  const fs::path dir = tmp / probe_dir_name(2);
  EXPECT_EQ(**result, "args: -I -m korvane config\n"
                      "cwd: /\n"
                      "config: " + (dir / "probe.yaml").string() + "\n"
                      "modes: 700 600\n"
                      "bytes: 54\n"
                      "korvane:\n  name: healthprobe\nesp32:\n  board: esp32dev");
  EXPECT_FALSE(fs::exists(dir)) << "the probe directory is removed";
  EXPECT_TRUE(fs::is_directory(tmp / probe_dir_name(0))) << "someone else's directory stays";
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
  EXPECT_TRUE(cap.records().empty());
}

// The interpreter runs in "/": a relative TMPDIR must not reach it as a relative path.
TEST(HealthProbe, RelativeTmpdirReachesTheChildAsAnAbsolutePath) {
  TempDir tmp{"kvhp"};
  fs::create_directory(tmp / "reltmp");
  const fs::path python = tmp / "fake" / "python3";
  write_script(python, "[ -f \"$5\" ] && exit 0\necho \"no file at $5\"\nexit 3\n");
  util::Result<std::optional<std::string>> result;
  {
    testsupport::ScopedCwd cwd(tmp.path());
    ScopedEnv tmpdir("TMPDIR", "reltmp");
    result = health::korvane_config_probe(python);
  }
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_TRUE(probe_dirs_in(tmp / "reltmp").empty());
}

TEST(HealthProbe, AllNamesTakenAndUncreatableDirectory) {
  TempDir tmp{"kvhp"};
  {
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    // With the names of attempts 0 to PROBE_ATTEMPTS - 1 taken, the probe gives up before it
    // starts an interpreter, so the nonexistent path does not show in the error.
    for (unsigned i = 0; i < health::PROBE_ATTEMPTS; ++i) fs::create_directory(tmp / probe_dir_name(i));
    auto result = health::korvane_config_probe("/nonexistent/python3");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "Could not create a probe directory under " + q(tmp.path()));
  }
  {
    // A taken name leads to the next attempt, but a missing parent ends the search at once: the
    // error names attempt 0.
    ScopedEnv tmpdir("TMPDIR", (tmp / "missing").string());
    auto result = health::korvane_config_probe("/nonexistent/python3");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().chain(), "Failed to create probe dir " + q(tmp / "missing" / probe_dir_name(0)) +
                                          ": No such file or directory (os error 2)");
  }
}

TEST(HealthProbe, MissingInterpreterIsAnErrorAndTheDirectoryGoes) {
  TempDir tmp{"kvhp"};
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  // The directory is created before the interpreter is started, so a failed start has to clean it
  // up too.
  auto result = health::korvane_config_probe(tmp / "nope" / "python3");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Failed to run korvane config probe");
  EXPECT_TRUE(probe_dirs_in(tmp.path()).empty());
}

// The test world's core tool, as the user tree has it.
class HealthProbeWorld : public ::testing::Test {
 protected:
  // tmp_ must come first, as TMPDIR is derived from it. The probes get the subdirectory t, apart
  // from the copied tree that one test puts next to it.
  TempDir tmp_{"kvhw"};
  ScopedEnv tmpdir_{"TMPDIR", (tmp_ / "t").string()};
  testworld::ScrubbedProcessEnv env_;

  void SetUp() override { fs::create_directory(tmp_ / "t"); }
};

TEST_F(HealthProbeWorld, ValidConfigIsHealthy) {
  auto result = health::korvane_config_probe(testworld::tree_python(testworld::resources_tree()));
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(*result, std::nullopt);
  EXPECT_TRUE(probe_dirs_in(tmp_ / "t").empty());
}

TEST_F(HealthProbeWorld, RejectionTextsAndAHang) {
  const fs::path tree = tmp_ / "python";
  testworld::copy_tree(testworld::resources_tree(), tree);
  const fs::path python = testworld::tree_python(tree);

  struct Case {
    std::string faults;
    std::string expected;
  };
  // Both streams are trimmed and joined with a newline, stderr first; an empty stream adds no
  // blank line. The last row prints nothing: its result is an empty string, which still means
  // rejected and must not be mistaken for nullopt.
  const std::vector<Case> cases = {
      {R"({"config": {"exit": 1, "stdout": "\n  korvane.name: bad name  \n\n"}})", "korvane.name: bad name"},
      {R"({"config": {"exit": 1, "stderr": " Failed config\n"}})", "Failed config"},
      {R"({"config": {"exit": 2, "stderr": "Failed config\n", "stdout": "INFO Reading\n"}})",
       "Failed config\nINFO Reading"},
      {R"({"config": {"exit": 1}})", ""},
  };
  for (const auto& c : cases) {
    testworld::set_faults(tree, "korvane", c.faults);
    auto result = health::korvane_config_probe(python);
    ASSERT_TRUE(result) << c.faults << ": " << result.error().chain();
    ASSERT_TRUE(result->has_value()) << c.faults;
    EXPECT_EQ(**result, c.expected) << c.faults;
  }

  // The child would sleep 30 seconds and the limit is 1. Ending in under 10 shows that the sleep
  // was not waited out, with room for a slow machine.
  testworld::set_faults(tree, "korvane", R"({"config": {"sleep": 30}})");
  logging::testing::Capture cap;
  const auto start = std::chrono::steady_clock::now();
  auto result = health::korvane_config_probe(python, std::chrono::seconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "Failed to run korvane config probe: timed out after 1s; partial stderr: ");
  EXPECT_TRUE(probe_dirs_in(tmp_ / "t").empty()) << "the directory is removed after a hang";
  EXPECT_EQ(cap.count(Level::Warn, "Could not remove"), 0u);
}

TEST(HealthProbe, LargeOutputKeepsTheTail) {
  TempDir tmp{"kvhp"};
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const fs::path python = tmp / "fake" / "python3";
  // 5000 bytes of stderr, then a stdout line: the tail ends with the stdout part.
  write_script(python,
               "head -c 5000 /dev/zero | tr '\\0' e >&2\n"
               "echo last-line\n"
               "exit 1\n");
  auto result = health::korvane_config_probe(python);
  ASSERT_TRUE(result) << result.error().chain();
  ASSERT_TRUE(result->has_value());
  // stderr and stdout join to 5000 + 1 + 9 = 5010 bytes, the script's last newline being trimmed.
  // Of the last 4096, the separator and last-line take 10, which leaves 4086 of the letter e. The
  // marker line comes on top of the 4096.
  const std::string expected_tail = std::string(4096 - 10, 'e') + "\nlast-line";
  EXPECT_EQ(**result, "...(truncated to last 4096 bytes)\n" + expected_tail);
}
