// The Python probes: against a real venv with hand-made dist-info directories, and
// against a fake interpreter (a shell script) for hangs, exit codes and odd outputs.
#include "platform/python_env/probe.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "logging/log.h"
#include "logging/testing.h"
#include "support/test_support.h"
#include "support/test_world.h"

namespace {

namespace fs = std::filesystem;
namespace probe = platform::python_env::probe;
using namespace std::chrono_literals;
using logging::Level;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The directory name is a separate argument from the name and version in METADATA, so a test can
// spell them differently. RECORD is left empty: these tests need only its presence.
void make_dist_info(const fs::path& site, const std::string& dir, const std::string& name, const std::string& version) {
  testsupport::write_file(site / dir / "METADATA",
                          "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n");
  testsupport::write_file(site / dir / "RECORD", "");
}

// A venv made without pip: the real interpreter, nothing installed.
class RealVenv : public ::testing::Test {
 protected:
  void SetUp() override { testworld::make_bare_venv(venv()); }
  // The paths are worked out on each call, since the venv itself is created only in SetUp.
  fs::path venv() const { return dir_ / "venv"; }
  fs::path python() const { return testworld::tree_python(venv()); }
  fs::path site() const { return testworld::site_packages(venv()); }

  testsupport::TempDir dir_{"kvprb"};
  testworld::ScrubbedProcessEnv env_;
};

TEST_F(RealVenv, ReadPackageVersion) {
  auto none = probe::read_package_version(python(), "korvane");
  ASSERT_TRUE(none) << none.error().chain();
  // An absent package is a successful probe with an empty answer, so the outer result and the
  // inner optional are checked separately.
  EXPECT_EQ(*none, std::nullopt);

  make_dist_info(site(), "korvane-2025.2.0.dist-info", "korvane", "2025.2.0");
  auto some = probe::read_package_version(python(), "korvane");
  ASSERT_TRUE(some) << some.error().chain();
  EXPECT_EQ(*some, "2025.2.0");

  // Names that would change the Python source are refused before anything runs.
  auto odd = probe::read_package_version(python(), "x')\nimport os#");
  // The name is placed inside version('...') in the source given to -c. The quote and parenthesis
  // in this one would close that call, and the newline would begin a statement of its own.
  ASSERT_FALSE(odd);
  EXPECT_THAT(odd.error().message(), StartsWith("not a plain package name: "));
}

// The steps build on one venv and must stay in order: first empty, then with duplicate
// directories, then with damage that cannot be resolved.
TEST_F(RealVenv, UsableDetectAndDedupe) {
  auto usable = probe::interpreter_is_usable(python());
  ASSERT_TRUE(usable) << usable.error().chain();
  EXPECT_TRUE(*usable);

  logging::testing::Capture cap;
  auto nothing = probe::detect_vantor_version(python());
  ASSERT_TRUE(nothing) << nothing.error().chain();
  EXPECT_EQ(*nothing, std::nullopt);

  // Nothing to remove: the script prints 0, which is not logged.
  ASSERT_TRUE(probe::dedupe_dist_info(python(), false));
  EXPECT_EQ(cap.count(Level::Info, "Removed"), 0u);

  // The two spellings, with hyphen and underscore, count as one distribution. Detection therefore
  // sees 1.0.0 and 1.1.0 as rivals and answers with the higher.
  make_dist_info(site(), "korvane_vantor-1.0.0.dist-info", "korvane-vantor", "1.0.0");
  make_dist_info(site(), "korvane_vantor-1.1.0.dist-info", "korvane_vantor", "1.1.0");
  make_dist_info(site(), "other-1.0.dist-info", "other", "1.0");
  make_dist_info(site(), "other-2.0.dist-info", "other", "2.0");
  auto detected = probe::detect_vantor_version(python());
  ASSERT_TRUE(detected) << detected.error().chain();
  EXPECT_EQ(*detected, "1.1.0");

  cap.clear();
  // Passing true selects dedupe-all, which also covers packages other than the backend. Each of
  // the two groups loses its lower version, which gives the count of 2 in the log.
  auto all = probe::dedupe_dist_info(python(), true);
  ASSERT_TRUE(all) << all.error().chain();
  EXPECT_TRUE(cap.contains(Level::Info, "Removed 2 stale dist-info dir(s) (dedupe-all)"));
  EXPECT_EQ(cap.count(Level::Warn), 0u);
  EXPECT_FALSE(fs::exists(site() / "korvane_vantor-1.0.0.dist-info"));
  EXPECT_FALSE(fs::exists(site() / "other-1.0.dist-info"));
  EXPECT_TRUE(fs::exists(site() / "other-2.0.dist-info"));

  // Unresolved damage: the script exits 1 and its report becomes the error; the count
  // is not logged.
  cap.clear();
  // This directory gets a RECORD but no METADATA, so only its name tells what it belongs to.
  testsupport::write_file(site() / "korvane_vantor_frontend-1.0.dist-info" / "RECORD", "");
  // Overwrites the survivor of the previous round, which leaves its group without any version that
  // can be parsed.
  testsupport::write_file(site() / "korvane_vantor-1.1.0.dist-info" / "METADATA",
                          "Metadata-Version: 2.1\nName: korvane-vantor\nVersion: None\n");
  auto damaged = probe::dedupe_dist_info(python(), true);
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().chain(), StartsWith("dist-info dedup (dedupe-all) exited non-zero: dedupe: "));
  // Both kinds of damage must appear in the one error, so the script goes on after the first
  // problem it meets.
  EXPECT_THAT(damaged.error().chain(), HasSubstr("dedupe: keeping dir-name-only "));
  EXPECT_THAT(damaged.error().chain(), HasSubstr("dedupe: keeping ambiguous group, no parseable version near "));
  EXPECT_EQ(cap.count(Level::Info, "Removed"), 0u);
}

// An interpreter that cannot be started is an error for the version, detect and dedupe probes,
// each with its own context message. For interpreter_is_usable it is an ordinary answer: false.
TEST(ProbeMissingInterpreter, StartContextsAndUnusable) {
  testsupport::TempDir dir("kvprb");
  fs::path missing = dir / "python" / "bin" / "python3";
  std::string quoted = "\"" + missing.string() + "\"";

  auto version = probe::read_package_version(missing, "korvane");
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().message(), "Failed to run version probe for korvane via " + quoted);
  // The second message is the underlying start failure; its wording is not pinned, only that it is
  // kept beneath the context.
  EXPECT_EQ(version.error().messages().size(), 2u);

  auto detected = probe::detect_vantor_version(missing);
  ASSERT_FALSE(detected);
  EXPECT_EQ(detected.error().message(), "Failed to run python");

  auto dedupe = probe::dedupe_dist_info(missing, true);
  ASSERT_FALSE(dedupe);
  EXPECT_EQ(dedupe.error().message(), "Failed to run dist-info dedup");

  auto usable = probe::interpreter_is_usable(missing);
  ASSERT_TRUE(usable) << usable.error().chain();
  EXPECT_FALSE(*usable);
}

// A fake interpreter: records its arguments (NUL-separated), prints KV_FAKE_OUT and
// KV_FAKE_ERR, then sleeps KV_FAKE_SLEEP seconds or exits with KV_FAKE_RC.
constexpr const char* FAKE_PYTHON = R"SH(#!/bin/sh
: > "$KV_FAKE_DIR/argv"
for a in "$@"; do printf '%s\0' "$a" >> "$KV_FAKE_DIR/argv"; done
printf '%s' "$KV_FAKE_OUT"
printf '%s' "$KV_FAKE_ERR" >&2
if [ -n "$KV_FAKE_SLEEP" ]; then exec sleep "$KV_FAKE_SLEEP"; fi
exit "${KV_FAKE_RC:-0}"
)SH";

// Stands in for Python with a script that takes its behaviour from the environment, so a test sets
// the answer first, then calls the probe, and can read back the arguments afterwards. The script
// empties its argv file at each start, so argv() describes only the latest run.
class FakeInterpreter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script needs the execute bit set below before it can be started as a program; its first
    // line hands it to /bin/sh.
    testsupport::write_file(python(), FAKE_PYTHON);
    ::chmod(python().c_str(), 0755);
  }
  fs::path python() const { return dir_ / "bin" / "python3"; }
  std::string quoted() const { return "\"" + python().string() + "\""; }
  // Splits on NUL because the arguments hold Python source with newlines in it. The script ends
  // every argument with a NUL, which the loop relies on: "-c", NUL, "detect", NUL gives two
  // entries, and an empty argument would still give one.
  std::vector<std::string> argv() const {
    std::vector<std::string> args;
    std::string text = testsupport::read_file(dir_ / "argv");
    std::size_t pos = 0;
    while (pos < text.size()) {
      auto end = text.find('\0', pos);
      args.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return args;
  }
  // emplace destroys the earlier ScopedEnv before it builds the new one, so repeated answers in a
  // test replace each other and do not nest. The sleep setting is not touched.
  void answer(const std::string& out, const std::string& err = "", int rc = 0) {
    out_.emplace("KV_FAKE_OUT", out);
    err_.emplace("KV_FAKE_ERR", err);
    rc_.emplace("KV_FAKE_RC", std::to_string(rc));
  }

  testsupport::TempDir dir_{"kvprb"};
  // Must come after dir_, whose path it hands to the script.
  testsupport::ScopedEnv fake_dir_{"KV_FAKE_DIR", dir_.path().string()};
  // Empty until a test fills them. The script sleeps only if KV_FAKE_SLEEP is non-empty, and exits
  // with 0 if no code is given.
  std::optional<testsupport::ScopedEnv> out_, err_, rc_, sleep_;
};

TEST_F(FakeInterpreter, ExactArgumentVectors) {
  // Empty output with exit code 0 satisfies every probe below, so one answer serves for all of
  // them.
  answer("");
  ASSERT_TRUE(probe::read_package_version(python(), "korvane-vantor"));
  // A missing package is caught in the Python code, which then prints nothing and exits with 0.
  // That is how absence reaches the caller as an empty answer and not as an error.
  EXPECT_EQ(argv(), (std::vector<std::string>{"-c",
                                              "from importlib.metadata import version, PackageNotFoundError\n"
                                              "try: print(version('korvane-vantor'))\n"
                                              "except PackageNotFoundError: pass"}));
  ASSERT_TRUE(probe::interpreter_is_usable(python()));
  EXPECT_EQ(argv(), (std::vector<std::string>{"-c", "import importlib.metadata"}));
  ASSERT_TRUE(probe::detect_vantor_version(python()));
  // The whole maintenance script is one argument, and the word after it selects the action.
  EXPECT_EQ(argv(), (std::vector<std::string>{"-I", "-c", std::string(probe::maintenance_script()), "detect"}));
  ASSERT_TRUE(probe::dedupe_dist_info(python(), false));
  EXPECT_EQ(argv().back(), "dedupe");
  ASSERT_TRUE(probe::dedupe_dist_info(python(), true));
  EXPECT_EQ(argv().back(), "dedupe-all");
}

TEST_F(FakeInterpreter, HangIsAnErrorNotAnAnswer) {
  // The sleep is far longer than the 10 s limit at the end, and exec turns the shell into the
  // sleep itself, so no second process is left holding the pipes once it is killed.
  sleep_.emplace("KV_FAKE_SLEEP", "30");
  // The script writes its output before it sleeps, so this text is already there when the time
  // runs out and can be quoted as partial stderr.
  answer("", "stuck\n");
  auto started = std::chrono::steady_clock::now();
  auto usable = probe::interpreter_is_usable(python(), 1s);
  // A false value would mean that the interpreter had been tried and found unusable, which a
  // timeout does not show.
  ASSERT_FALSE(usable);
  EXPECT_EQ(usable.error().chain(), "timed out after 1s; partial stderr: stuck");

  auto version = probe::read_package_version(python(), "korvane", 1s);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().chain(),
            "Failed to run version probe for korvane via " + quoted() + ": timed out after 1s; partial stderr: stuck");
  // Two timeouts of 1 s take about 2 s. Waiting for even one 30 s sleep to finish would break the
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(FakeInterpreter, VersionProbeAnswers) {
  answer("  2025.2.0 \n");
  EXPECT_EQ(probe::read_package_version(python(), "korvane").value(), "2025.2.0");
  // Output made only of whitespace is empty after trimming, and so counts as no version.
  answer(" \n\t");
  EXPECT_EQ(probe::read_package_version(python(), "korvane").value(), std::nullopt);
  // After a non-zero exit stdout is disregarded and stderr becomes the error text. Its final
  // newline is trimmed while the inner one stays.
  answer("ignored", "Traceback\nboom\n", 1);
  auto failed = probe::read_package_version(python(), "korvane");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(),
            "version probe for korvane via " + quoted() + ": version probe for korvane exited non-zero: Traceback\nboom");
  // For this probe a non-zero exit is an answer, false, unlike a timeout, which is an error.
  answer("", "", 1);
  EXPECT_EQ(probe::interpreter_is_usable(python()).value(), false);
}

TEST_F(FakeInterpreter, DetectAnswers) {
  struct Case {
    std::string out;
    std::optional<std::string> version;
  };
  // The trimmed output must be exactly "None" to mean no version. "None None" is not, and comes
  // back unchanged.
  const Case cases[] = {{"None\n", std::nullopt}, {"  \n", std::nullopt}, {"", std::nullopt},
                        {" 2025.1.0\n", "2025.1.0"}, {"None None", "None None"}};
  for (const auto& c : cases) {
    answer(c.out);
    auto got = probe::detect_vantor_version(python());
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(*got, c.version) << c.out;
  }

  logging::testing::Capture cap;
  // Text on stderr with exit code 0 becomes a warning and leaves the detected version as it was.
  answer("1.0\n", "detect: skipping unreadable distribution ?: bad\n");
  EXPECT_EQ(probe::detect_vantor_version(python()).value(), "1.0");
  EXPECT_TRUE(cap.contains(Level::Warn, "vantor version detection: detect: skipping unreadable distribution ?: bad"));

  answer("1.0\n", "Traceback\n", 1);
  auto failed = probe::detect_vantor_version(python());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "vantor version detection failed: Traceback");
}

TEST_F(FakeInterpreter, DedupeAnswers) {
  logging::testing::Capture cap;
  // A count of 0 with a silent stderr is the usual case and must leave no log record at all.
  answer("0\n");
  ASSERT_TRUE(probe::dedupe_dist_info(python(), false));
  EXPECT_TRUE(cap.records().empty());

  answer("2\n", "dedupe: removing RECORD-less /x\n");
  ASSERT_TRUE(probe::dedupe_dist_info(python(), false));
  EXPECT_TRUE(cap.contains(Level::Info, "Removed 2 stale dist-info dir(s) (dedupe)"));
  EXPECT_TRUE(cap.contains(Level::Warn, "dist-info dedup (dedupe): dedupe: removing RECORD-less /x"));

  cap.clear();
  // On failure the count of 3 is dropped and stderr goes into the error alone. The empty record
  // list shows that it is not logged as well.
  answer("3\n", "dedupe: could not list /y: denied\n", 1);
  auto failed = probe::dedupe_dist_info(python(), true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().chain(), "dist-info dedup (dedupe-all) exited non-zero: dedupe: could not list /y: denied");
  EXPECT_TRUE(cap.records().empty());
}

// Linux limits a single exec argument to 128 KiB with 4 KiB pages, and a NUL would end the
// argument early. The lower bound catches a script that was embedded empty or cut short.
TEST(MaintenanceScript, TravelsAsOneArgumentWellBelowTheLimit) {
  auto script = probe::maintenance_script();
  EXPECT_GT(script.size(), 1000u);
  EXPECT_LT(script.size(), 128u * 1024u);
  EXPECT_EQ(script.find('\0'), std::string_view::npos);
  // The embedded text must equal the Python source byte for byte, so a change to that source needs
  // a rebuild before this passes.
  EXPECT_EQ(std::string(script),
            testsupport::read_file(fs::path(KORVANE_SOURCE_DIR) / "src/platform/python_env/dist_info_maint.py"));
}

}  // namespace
