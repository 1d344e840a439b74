// Installed versions: the core tool's version query against a scripted core tool, the
// backend's detection with its heal under the operation guard, the blocking wrappers and
// the repair notices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "control/ops/guard.h"
#include "logging/log.h"
#include "platform/health/health.h"
#include "settings/settings.h"
#include "update/install/notices.h"
#include "update/install/versions.h"
#include "update/install_world.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control::ops::UpdateGuard;
using logging::Level;
using logging::testing::Capture;
using ::testing::HasSubstr;
namespace install = update::install;

// --- The core tool's version query -------------------------------------------------

TEST(KorvaneVersionQuery, ReadsWhatTheCoreToolPrints) {
  // Faults are set per tree, so the test scripts its own copy and the resources tree that other
  // tests run directly keeps its normal behaviour.
  testsupport::TempDir tmp{"kvvq"};
  const fs::path tree = tmp / "python";
  testworld::copy_tree(testworld::resources_tree(), tree);
  testworld::ScrubbedProcessEnv env;
  const fs::path python = testworld::tree_python(tree);

  // The expected texts pin the order of the clean-up: outer whitespace goes first, then the exact
  // prefix "Version: " with its one space. "Version: \n" is trimmed to "Version:", which no longer
  // matches the prefix and stays as it is. "Version:  2025.2.0\n" loses the newline, then the
  // prefix with one space, so the second space survives. The match is case-sensitive, as the
  // "version: 2025.2.0" case shows.
  struct Case {
    const char* faults;  // the "version" fault of the core tool, or "" for its own output
    // An empty optional means the tool ran but exited non-zero, even if it printed a good version
    // first. An empty string means it succeeded and printed nothing, so callers must keep the two
    // apart.
    std::optional<std::string> expected;
  } cases[] = {
      {"", "2025.2.0"},
      {R"({"version": {"stdout": "Version: 2025.2.0\n"}})", "2025.2.0"},
      {R"({"version": {"stdout": "  2025.2.0 \n"}})", "2025.2.0"},
      {R"({"version": {"stdout": "version: 2025.2.0"}})", "version: 2025.2.0"},
      {R"({"version": {"stdout": "Version:2025.2.0"}})", "Version:2025.2.0"},
      {R"({"version": {"stdout": "Version: \n"}})", "Version:"},
      {R"({"version": {"stdout": "Version:  2025.2.0\n"}})", " 2025.2.0"},
      {R"({"version": {"stdout": ""}})", ""},
      {R"({"version": {"stdout": "Version: 2025.2.0\n", "stderr": "noise", "exit": 1}})", std::nullopt},
      {R"({"version": {"exit": 2}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    testworld::set_faults(tree, "korvane", c.faults);
    // Created anew for each case, after the fault is set, so the check for no records covers this
    // one query.
    Capture cap;
    auto version = install::query_korvane_version(python);
    // A non-zero exit is still a successful query with an empty value; an error is kept for a tool
    // that could not be started or did not finish.
    ASSERT_TRUE(version) << version.error().chain();
    EXPECT_EQ(*version, c.expected);
    EXPECT_TRUE(cap.records().empty()) << "nothing is logged";
  }
}

TEST(KorvaneVersionQuery, FailuresToRunAreErrors) {
  testsupport::TempDir tmp{"kvvq"};
  const fs::path tree = tmp / "python";
  testworld::copy_tree(testworld::resources_tree(), tree);
  testworld::ScrubbedProcessEnv env;

  // The tool would sleep for 30 seconds while the query allows 1.5. Finishing in under 10 shows
  // that the limit ended the call and not the child's own exit, and leaves slack for a slow
  // machine.
  testworld::set_faults(tree, "korvane", R"({"version": {"stderr": "still thinking", "sleep": 30}})");
  const auto start = std::chrono::steady_clock::now();
  auto hung = install::query_korvane_version(testworld::tree_python(tree), 1500ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message(), "Failed to run korvane version");
  // message() gives the outermost text alone, which is the same for every failure to run; the
  // timeout shows only in the chain and in the OS error code.
  EXPECT_THAT(hung.error().chain(), HasSubstr("timed out after"));
  EXPECT_EQ(hung.error().os_error(), ETIMEDOUT);

  // Nothing exists at this path, so the process never starts. That gives an error, unlike a tool
  // that starts and exits non-zero.
  auto missing = install::query_korvane_version(tmp / "nothing" / "python3");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to run korvane version");
}

// Settings::load takes the version query as a parameter and stores its answer in
// installed_korvane_version. Passing the real query here checks that its signature and result fit,
// and the async form must then give the same answer for the same application handle.
TEST(KorvaneVersionQuery, IsTheSettingsVersionQuery) {
  installtest::AppWorld world{testworld::resources_dir()};
  // No user tree yet: the resources' interpreter answers.
  auto loaded = settings::Settings::load(world.app, install::installed_korvane_version);
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ(loaded->installed_korvane_version, testworld::BUNDLED_KORVANE_VERSION);

  auto async = install::installed_korvane_version_async(world.app);
  ASSERT_TRUE(async) << async.error().chain();
  EXPECT_EQ(*async, testworld::BUNDLED_KORVANE_VERSION);
}

// --- Detection with heal -------------------------------------------------------------

// Scripted detections and a dedupe that notes what the flag held while it ran.
struct ScriptedHeal {
  // Used up in order, one for each detection. at() throws when the code detects more often than
  // the case scripted, so an extra detection fails the test instead of passing unseen.
  std::vector<util::Result<std::optional<std::string>>> answers;
  bool dedupe_fails = false;
  // The same flag is handed to detect_with_heal, so the steps can see from inside whether the
  // guard is held at that moment.
  control::ops::UpdateFlag flag = std::make_shared<std::atomic<bool>>(false);

  int detections = 0;
  int dedupes = 0;
  std::vector<bool> flag_at_detect;
  // Stays empty when dedupe never ran, which differs from false: ran with the flag free.
  std::optional<bool> flag_at_dedupe;

  // Both lambdas capture this, so the ScriptedHeal must stay in place and outlive the steps it
  // returns.
  install::HealSteps steps() {
    install::HealSteps s;
    s.detect = [this]() {
      flag_at_detect.push_back(flag->load());
      // The flag is noted before the answer is taken, and the index moves on even when the answer
      // is an error, so detections counts attempts.
      return answers.at(detections++);
    };
    s.dedupe = [this]() -> util::Status {
      ++dedupes;
      flag_at_dedupe = flag->load();
      // The context "x" wraps the longer text, which lets a test see that the warning logs the
      // outer message alone: "failed: x", without the exit details.
      if (dedupe_fails) return util::fail(util::Error("dist-info dedup (dedupe) exited non-zero: oops").context("x"));
      return {};
    };
    return s;
  }
};

// Each case fixes the whole course of one heal: how often it detects and dedupes, what the flag
// held at each step, the outcome and the exact log records. A version found at once ends it after
// one detection; otherwise dedupe runs if the guard allows it, and a second detection decides the
// outcome.
TEST(VantorHeal, HealsOnlyWhenNeededAndAllowed) {
  using Answers = std::vector<util::Result<std::optional<std::string>>>;
  const std::optional<std::string> none;
  // Busy and CallerHolds both start with the flag set; they differ only in whether
  // detect_with_heal is told that the caller is the holder. NoState passes no flag at all.
  enum class Guard { Free, Busy, CallerHolds, NoState };
  struct Case {
    const char* name;
    Answers answers;
    Guard guard;
    bool dedupe_fails;
    install::HealOutcome outcome;
    int detections;
    int dedupes;
    std::vector<bool> flag_at_detect;
    std::optional<bool> flag_at_dedupe;
    std::vector<logging::testing::Record> records;
  };
  const std::string target = "korvane_desktop::update::install";
  // Traced for "guard free": the first detection sees false and finds none, the guard is taken,
  // dedupe sees true, the guard is released, and the second detection sees false again. Hence two
  // detections, one dedupe, {false, false} and true. When the caller holds the guard, all three
  // steps see true. When dedupe fails, the second detection still runs and its answer is the
  // outcome.
  const std::vector<Case> cases = {
      {"version at once: no guard, no dedupe", {std::optional<std::string>("2025.2.0")}, Guard::Free, false,
       install::Detected{"2025.2.0"}, 1, 0, {false}, std::nullopt, {}},
      {"guard busy: deferred, the holder keeps it", {none}, Guard::Busy, false, install::Deferred{}, 1, 0, {true},
       std::nullopt,
       {{Level::Info, target, "deferring the dist-info heal: another update sequence is in flight"}}},
      {"guard free: held for the dedupe only", {none, std::optional<std::string>("2025.2.0")}, Guard::Free, false,
       install::Detected{"2025.2.0"}, 2, 1, {false, false}, true, {}},
      {"still none after the heal", {none, none}, Guard::Free, false, install::Detected{none}, 2, 1, {false, false},
       true, {}},
      {"caller holds the guard: the flag is not touched", {none, std::optional<std::string>("2025.3.0")},
       Guard::CallerHolds, false, install::Detected{"2025.3.0"}, 2, 1, {true, true}, true, {}},
      {"no state: unguarded", {none, none}, Guard::NoState, false, install::Detected{none}, 2, 1, {false, false},
       false, {{Level::Warn, target, "update guard state not managed; running the dist-info heal unguarded"}}},
      {"dedupe fails: warned, detected again", {none, std::optional<std::string>("2025.2.0")}, Guard::Free, true,
       install::Detected{"2025.2.0"}, 2, 1, {false, false}, true,
       {{Level::Warn, target, "vantor dist-info heal failed: x"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHeal heal;
    heal.answers = c.answers;
    heal.dedupe_fails = c.dedupe_fails;
    std::optional<UpdateGuard> held;
    // The test plays the other holder itself. held lives to the end of the iteration, so the flag
    // stays set through the call and the checks.
    if (c.guard == Guard::Busy || c.guard == Guard::CallerHolds) held = UpdateGuard::try_acquire(heal.flag);

    Capture cap;
    // With NoState the scripted flag still exists but is not passed on, so it reads false even
    // during dedupe.
    auto outcome = install::detect_with_heal(heal.steps(), c.guard == Guard::NoState ? std::nullopt
                                                                                      : std::optional(heal.flag),
                                             c.guard == Guard::CallerHolds);
    ASSERT_TRUE(outcome) << outcome.error().chain();
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(heal.detections, c.detections);
    EXPECT_EQ(heal.dedupes, c.dedupes);
    EXPECT_EQ(heal.flag_at_detect, c.flag_at_detect);
    EXPECT_EQ(heal.flag_at_dedupe, c.flag_at_dedupe);
    EXPECT_EQ(cap.records(), c.records);
    // The flag must be set exactly when the test still holds its guard: a heal may release only
    // what it took itself, never the guard of a busy holder or of its caller.
    EXPECT_EQ(heal.flag->load(), held.has_value()) << "the flag ends as it began";
  }
}

// Three ways out of a heal other than an outcome: an error before the guard is taken, an error
// after dedupe has run, and an exception from dedupe.
TEST(VantorHeal, DetectionErrorsAndAThrowingDedupeLeaveTheGuardFree) {
  ScriptedHeal failing;
  // An error is not the same as finding no version: it is returned at once and starts no heal, so
  // dedupes stays 0.
  failing.answers = {util::fail("vantor version detection failed: boom")};
  auto error = install::detect_with_heal(failing.steps(), failing.flag, false);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().message(), "vantor version detection failed: boom");
  EXPECT_EQ(failing.dedupes, 0);

  ScriptedHeal second;
  // The first answer is an empty version, which starts the heal; the error comes from the
  // detection after it and is returned unchanged.
  second.answers = {std::optional<std::string>(), util::fail("Failed to run python")};
  auto later = install::detect_with_heal(second.steps(), second.flag, false);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "Failed to run python");
  EXPECT_FALSE(second.flag->load());

  ScriptedHeal throwing;
  // One answer is enough, since the exception leaves before a second detection could ask for
  // another.
  throwing.answers = {std::optional<std::string>()};
  auto steps = throwing.steps();
  // Replaces only the dedupe step; detect still answers from the script. Unlike a failed Status,
  // which is logged and followed by another detection, an exception passes through to the caller.
  steps.dedupe = []() -> util::Status { throw std::runtime_error("dedupe blew up"); };
  EXPECT_THROW((void)install::detect_with_heal(steps, throwing.flag, false), std::runtime_error);
  // No return is reached on this path, so the flag can be free only if the guard is released while
  // the stack unwinds. A flag left set would defer every later heal that asks for it.
  EXPECT_FALSE(throwing.flag->load());
}

// A tree with a RECORD-less, versionless dist-info of the backend (so detection finds
// nothing) and one of another package, which only "dedupe-all" would touch.
TEST(VantorHeal, HealsTheUserTreeUnderTheApplicationsGuard) {
  testsupport::TempDir resources{"kvhr"};
  testworld::make_bare_venv(resources / "python");
  installtest::AppWorld world{resources.path()};
  world.install_user_tree(resources / "python");
  const fs::path site = testworld::site_packages(world.user_tree());
  // The directory name carries a version but METADATA has no Version line, so detection finds none
  // and a heal has something to remove. The path is returned so that its removal, or survival, can
  // be checked.
  auto stale = [&](const std::string& version) {
    const fs::path dir = site / ("korvane_vantor-" + version + ".dist-info");
    testsupport::write_file(dir / "METADATA", "Metadata-Version: 2.1\nName: korvane-vantor\n");
    return dir;
  };
  testsupport::write_file(site / "other-1.0.dist-info" / "METADATA", "Metadata-Version: 2.1\nName: other\n");
  // The expected outcome of each heal that runs here: the only dist-info of the backend is
  // removed, so the second detection finds nothing either. This is Detected with an empty value,
  // not Deferred.
  const install::HealOutcome nothing = install::Detected{std::nullopt};

  // No application state yet: healed unguarded, with a warning.
  fs::path dir = stale("2025.3.0");
  Capture cap;
  auto outcome = install::detect_vantor_version_with_heal(world.app, false);
  ASSERT_TRUE(outcome) << outcome.error().chain();
  EXPECT_EQ(*outcome, nothing);
  EXPECT_TRUE(cap.contains(Level::Warn, "update guard state not managed; running the dist-info heal unguarded"));
  EXPECT_TRUE(cap.contains(Level::Info, "Removed 1 stale dist-info dir(s) (dedupe)"));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(site / "other-1.0.dist-info")) << "only the backend's packages are deduplicated";

  // The registered state's guard held by another sequence: deferred, nothing touched.
  auto state = installtest::make_state(std::make_shared<update::UpdateChecker>());
  // From here on the heal finds the guard flag through the application, so the unguarded path with
  // its warning is no longer taken.
  ASSERT_TRUE(world.app.manage(state));
  dir = stale("2025.4.0");
  {
    // Held for this block only; its release at the closing brace is what lets the last heal below
    // take the guard.
    auto other = UpdateGuard::try_acquire(state->update_in_progress);
    ASSERT_TRUE(other);
    cap.clear();
    // The null pointer says that this caller holds no guard, so the heal has to ask for it and
    // finds it taken.
    auto deferred = install::detect_vantor_version_with_heal_async(world.app, nullptr);
    ASSERT_TRUE(deferred) << deferred.error().chain();
    EXPECT_EQ(*deferred, install::HealOutcome(install::Deferred{}));
    EXPECT_EQ(cap.count(Level::Info, "deferring the dist-info heal: another update sequence is in flight"), 1u);
    EXPECT_TRUE(fs::exists(dir));
    EXPECT_TRUE(state->update_in_progress->load()) << "the holder keeps the guard";

    // A caller that holds the guard heals without asking for it.
    cap.clear();
    // Passing the guard marks the caller as the holder. The directory left by the deferred call is
    // still there, and this call removes it although the flag is set.
    auto held = install::detect_vantor_version_with_heal_async(world.app, &*other);
    ASSERT_TRUE(held) << held.error().chain();
    EXPECT_EQ(*held, nothing);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_FALSE(cap.contains(Level::Warn, "guard"));
    EXPECT_FALSE(cap.contains(Level::Info, "deferring"));
  }

  // The guard free: taken for the heal and given back.
  dir = stale("2025.5.0");
  cap.clear();
  auto healed = install::detect_vantor_version_with_heal(world.app, false);
  ASSERT_TRUE(healed) << healed.error().chain();
  EXPECT_EQ(*healed, nothing);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(state->update_in_progress->load());
  EXPECT_FALSE(cap.contains(Level::Warn, "guard"));
}

// --- Blocking wrappers -----------------------------------------------------------------

TEST(BlockingWrappers, ATaskThatThrowsBecomesTheWrappersError) {
  for (std::string_view text : {install::KORVANE_VERSION_TASK_FAILED, install::VANTOR_VERSION_TASK_FAILED,
                                install::HEALTH_PROBE_TASK_FAILED, install::USABILITY_TASK_FAILED}) {
    // The exception is caught and becomes the cause under the wrapper's own text, so callers
    // handle a thrown task like any other error.
    auto result = install::run_blocking(text, []() -> util::Result<bool> { throw std::runtime_error("boom"); });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), text);
    EXPECT_EQ(result.error().chain(), std::string(text) + ": task panicked: boom");
  }
  // An error that the task returns passes through as it is; the wrapper's text is added only for a
  // task that throws.
  auto passed = install::run_blocking("unused", []() -> util::Result<int> { return util::fail("inner"); });
  ASSERT_FALSE(passed);
  EXPECT_EQ(passed.error().chain(), "inner");
}

TEST(BlockingWrappers, ProbeAndUsabilityCheck) {
  testworld::ScrubbedProcessEnv env;
  const fs::path python = testworld::tree_python(testworld::resources_tree());
  auto healthy = install::probe_korvane(python);
  ASSERT_TRUE(healthy) << healthy.error().chain();
  // For the probe an empty value is the good answer: it ran and had no problem to report.
  EXPECT_EQ(*healthy, std::nullopt);

  auto usable = install::interpreter_usable(python);
  ASSERT_TRUE(usable) << usable.error().chain();
  EXPECT_TRUE(*usable);
  testsupport::TempDir tmp{"kviu"};
  // A missing interpreter is a plain "no", not an error; the error is kept for a check that could
  // not be carried out, as with the directory below.
  auto missing = install::interpreter_usable(tmp / "python3");
  ASSERT_TRUE(missing) << missing.error().chain();
  EXPECT_FALSE(*missing);
  // A directory cannot be started: an I/O error of the check.
  auto broken = install::interpreter_usable(tmp.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "could not run the interpreter usability check");
}

// --- Repair notices --------------------------------------------------------------------

TEST(RepairNotices, HintFollowsTheRepairCounter) {
  testsupport::TempDir parent{"kvrn"};
  auto backend = fwtest::headless();
  auto app = fwtest::handle_with(backend);
  const std::string retry = "Reopening the app will try the repair again.";
  const std::string delete_tree =
      "Deleting this folder and reopening the app will restore it:\n" + (parent / "python").string();
  // The flag chooses the advice: true promises another try at the next start, false names the tree
  // to delete.
  EXPECT_EQ(install::repair_hint(parent.path(), true), retry);
  EXPECT_EQ(install::repair_hint(parent.path(), false), delete_tree);

  const std::string lead =
      "Your Korvane install is damaged and could not be repaired automatically.\n\nBuilds will fail until this is "
      "fixed. ";
  // The advice changes at 2: a missing file or "1" still promises a retry, while "2" and above ask
  // for the folder to be deleted. A trailing newline is accepted, and text that is not a number
  // counts like a missing file.
  struct Case {
    const char* counter;  // nullptr: no file
    std::string hint;
  } cases[] = {{nullptr, retry}, {"1", retry}, {"2", delete_tree}, {"7\n", delete_tree}, {"junk", retry}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counter ? c.counter : "(missing)");
    // Clears the counter of the previous case, which the case without a file depends on; removing
    // a file that is not there is no error.
    fs::remove(parent / ".repair-count");
    if (c.counter) testsupport::write_file(parent / ".repair-count", c.counter);
    // One backend serves all cases and its journal keeps growing, so each case checks for one more
    // entry and reads the last.
    const std::size_t before = backend->journal_of("notify").size();
    install::notify_repair_incomplete(app, parent.path());
    auto shown = backend->journal_of("notify");
    ASSERT_EQ(shown.size(), before + 1);
    const auto& entry = shown.back().as_object();
    EXPECT_EQ(entry.find("title")->as_string(), "Korvane Needs Attention");
    EXPECT_EQ(entry.find("body")->as_string(), lead + c.hint);
  }

  // A notification that cannot be shown must not disturb the caller: the failure ends as one
  // warning in the log.
  backend->inject({framework::InjectedFailure::Op::Notify, std::nullopt, false});
  Capture cap;
  install::notify_repair_needed(app, "body");
  EXPECT_EQ(cap.count(Level::Warn, "Failed to show the Korvane repair notification: "), 1u);
}

}  // namespace
