// The RECORD recovery of the installs with scripted attempts and repairs, and the
// backend's install arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logging/log.h"
#include "update/install/install.h"

namespace {

using logging::Level;
using logging::testing::Capture;
using platform::process::ExitStatus;
using platform::process::Output;
using ::testing::HasSubstr;
namespace install = update::install;

// One scripted pip run: an output record, or a start error.
struct PipRun {
  // Used only when signal is 0; otherwise the signal decides the status.
  int exit_code = 0;
  std::string stdout_bytes;
  std::string stderr_bytes;
  // The attempt then returns an error in place of an output record, and the other fields play no
  // part.
  bool start_error = false;
  int signal = 0;  // ended by this signal instead of exiting
};

Output output(const PipRun& run) {
  Output out;
  // An exit code sits in the second byte and a signal number in the low bits: exit code 1 becomes
  // 256, signal 9 stays 9.
  out.status = ExitStatus{run.signal != 0 ? run.signal : run.exit_code << 8};  // a wait status
  out.stdout_bytes = run.stdout_bytes;
  out.stderr_bytes = run.stderr_bytes;
  return out;
}

// Holds two recognisable phrases, the error name "uninstall-no-record-file" and the sentence "no
// RECORD file was found". The escaped bytes are the UTF-8 symbols pip draws around its text.
constexpr const char* NEW_PIP_RECORD_ERROR =
    "error: uninstall-no-record-file\n\n"
    "\xc3\x97 Cannot uninstall korvane-vantor 2025.2.0\n"
    "\xe2\x95\xb0\xe2\x94\x80> The package's contents are unknown: no RECORD file was found for korvane-vantor.\n\n"
    "hint: You might be able to recover from this via: pip install --force-reinstall --no-deps korvane-vantor==2025.2.0\n";
// Has neither phrase of the newer text; it can be recognised only by "RECORD file not found".
constexpr const char* OLD_PIP_RECORD_ERROR =
    "ERROR: Cannot uninstall korvane-vantor 2025.2.0, RECORD file not found. You might be able to recover from "
    "this via: 'pip install --force-reinstall --no-deps korvane-vantor==2025.2.0'.\n";

// Drives install_with_record_recovery through its paths with scripted callbacks in place of pip
// and of the tree copy. The rule behind the table: one repair and one retry at most, and only when
// standard error of a failed run mentions the missing RECORD file.
TEST(InstallRecovery, AttemptsRepairsAndReports) {
  struct Case {
    const char* name;
    // Needs one entry for each expected attempt; the attempt callback throws if it is asked for
    // more.
    std::vector<PipRun> runs;         // the attempts in order
    bool repair_fails = false;
    int expected_attempts;
    int expected_repairs;
    std::optional<std::string> error;     // outermost message; none: success
    std::vector<std::string> info;        // INFO lines in order
  } cases[] = {
      {"success", {{0, "Successfully installed", ""}}, false, 1, 0, std::nullopt, {"ok text"}},
      {"failure without a marker",
       {{1, "", "ERROR: No matching distribution found for korvane-vantor==9\n"}},
       false, 1, 0, "fail text: ERROR: No matching distribution found for korvane-vantor==9", {}},
      {"new pip's marker, repair, success",
       {{1, "", NEW_PIP_RECORD_ERROR}, {0, "", ""}},
       false, 2, 1, std::nullopt,
       {"fail text: missing RECORD file; repairing the Python tree", "ok text (after repairing the Python tree)"}},
      {"older pip's wording, repair, success",
       {{1, "", OLD_PIP_RECORD_ERROR}, {0, "", ""}},
       false, 2, 1, std::nullopt,
       {"fail text: missing RECORD file; repairing the Python tree", "ok text (after repairing the Python tree)"}},
      {"marker, failed repair", {{1, "", "no RECORD file was found for x"}}, true, 1, 1, "Korvane repair failed",
       {"fail text: missing RECORD file; repairing the Python tree"}},
      {"marker, repair, second failure reports the second run (marker again, no second repair)",
       {{1, "", "first: uninstall-no-record-file"}, {1, "", "second: uninstall-no-record-file"}},
       false, 2, 1, "fail text: second: uninstall-no-record-file",
       {"fail text: missing RECORD file; repairing the Python tree"}},
      {"marker on standard output only", {{1, "no RECORD file was found", "other trouble"}}, false, 1, 0,
       "fail text: other trouble", {}},
      {"killed by a signal counts as a failure", {{0, "", "", false, 9}}, false, 1, 0, "fail text: ", {}},
      {"start error", {{0, "", "", true}}, false, 1, 0, "Failed to run pip install", {}},
      {"start error on the second attempt", {{1, "", "uninstall-no-record-file"}, {0, "", "", true}}, false, 2, 1,
       "Failed to run pip install", {"fail text: missing RECORD file; repairing the Python tree"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int attempts = 0;
    int repairs = 0;
    install::Attempt attempt = [&]() -> util::Result<Output> {
      // at() throws past the end of the script, so an unexpected extra attempt stops the test at
      // once. The counter goes up before the run is looked at, so start errors count as attempts
      // too.
      const PipRun& run = c.runs.at(attempts++);
      // The context becomes the outermost message. The table expects it unchanged, without "fail
      // text" in front, since pip never ran and has no output to report.
      if (run.start_error) return util::fail(util::Error::from_errno(2).context("Failed to run pip install"));
      return output(run);
    };
    // Counts before it may fail, so the case with the failed repair still expects one.
    install::Repair repair = [&]() -> util::Status {
      ++repairs;
      if (c.repair_fails) return util::fail("Bundled Python not found at \"/nowhere\"");
      return {};
    };

    Capture cap;
    auto result = install::install_with_record_recovery(attempt, repair, "ok text", "fail text");
    EXPECT_EQ(attempts, c.expected_attempts);
    EXPECT_EQ(repairs, c.expected_repairs);
    if (c.error) {
      ASSERT_FALSE(result);
      // Compares the outermost message only. A failed run reads "fail text: " plus its trimmed
      // standard error, so a run killed without output leaves just "fail text: ".
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      EXPECT_TRUE(result) << result.error().chain();
    }
    std::vector<std::string> info;
    for (const auto& r : cap.records())
      if (r.level == Level::Info) info.push_back(r.message);
    // The exact list shows that the success text gets its "(after repairing the Python tree)"
    // ending only when a retry took place, and that a final failure adds no INFO line.
    EXPECT_EQ(info, c.info);
    // A failure is handed to the caller as an error and is not logged as a warning or an error
    // here.
    EXPECT_EQ(cap.count(Level::Warn) + cap.count(Level::Error), 0u);
  }
}

// The table above sees only the outermost message; this checks that the repair's own error stays
// attached beneath it.
TEST(InstallRecovery, FailedRepairKeepsItsOwnErrorAsTheCause) {
  auto result = install::install_with_record_recovery(
      [] {
        Output out;
        out.status = ExitStatus{1 << 8};
        out.stderr_bytes = "RECORD file not found";
        return util::Result<Output>(out);
      },
      [] { return util::Status(util::fail(util::Error("Bundled Python not found at \"/x\""))); }, "ok", "failed");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().chain(), "Korvane repair failed: Bundled Python not found at \"/x\"");
}

TEST(InstallRecovery, MarkersAreFoundInLossilyDecodedStandardError) {
  // The bytes around the phrase are not valid UTF-8. They must not keep it from being found, as
  // pip's output can be in any encoding.
  EXPECT_TRUE(install::mentions_missing_record("\xff\xfe uninstall-no-record-file \xc3"));
  EXPECT_TRUE(install::mentions_missing_record("Cannot uninstall x, RECORD file not found."));
  // Most of a marker is not enough: without the "no " in front the sentence says the opposite.
  EXPECT_FALSE(install::mentions_missing_record("RECORD file was found"));
  EXPECT_FALSE(install::mentions_missing_record(""));

  // A report keeps pip's error without its hint block.
  auto result = install::install_with_record_recovery(
      [] {
        Output out;
        out.status = ExitStatus{1 << 8};
        // The hint block is the "hint:" line plus the indented line after it. Text that starts at
        // the margin again is kept, so "ERROR: boom" and "after" remain, and the final newline is
        // dropped.
        out.stderr_bytes = "ERROR: boom\nhint: try this\n  and that\nafter\n";
        return util::Result<Output>(out);
      },
      [] { return util::Status(); }, "ok", "pip install failed");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "pip install failed: ERROR: boom\nafter");
}

// The lists leave out pip's own "install" word, which does appear in the recorded command lines of
// a full install. The requirement comes last, after the options.
TEST(InstallArgs, BackendArgumentsInOrder) {
  using Args = std::vector<std::string>;
  EXPECT_EQ(install::vantor_install_args(false, std::nullopt), (Args{"--upgrade", "korvane-vantor"}));
  EXPECT_EQ(install::vantor_install_args(true, std::nullopt), (Args{"--upgrade", "--pre", "korvane-vantor"}));
  EXPECT_EQ(install::vantor_install_args(false, "2025.3.0"), (Args{"--upgrade", "korvane-vantor==2025.3.0"}));
  // Pre-releases and a pin are independent of each other: with both given, --pre stays and the
  // version is still added.
  EXPECT_EQ(install::vantor_install_args(true, "2025.4.0b1"),
            (Args{"--upgrade", "--pre", "korvane-vantor==2025.4.0b1"}));
}

}  // namespace
