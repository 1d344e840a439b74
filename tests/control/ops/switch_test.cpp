// The restart and the two switches against the test world: a real backend child serving
// HTTP, the local package index, a scripted pip that records its command lines, the
// settings file, and the tray's radio items in a headless journal.
#include "control/ops/switch/switch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/ops/guard.h"
#include "control/ops/ops_world.h"
#include "logging/log.h"

namespace {

using control::ops::UpdateGuard;
using control::ops::switch_::SwitchOptions;
using control::ops::switch_::SwitchOutcome;
using logging::Level;
using logging::testing::Capture;
using opstest::Args;
using opstest::OpsWorld;
using opstest::ProgressLog;
using opstest::radio;
using settings::Backend;
using settings::ReleaseChannel;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// The daemon's own stop error. The switches put it unchanged into StopFailed and behind a prefix
// in the log, and restart_daemon returns it as the whole error, so one constant serves both tests.
const std::string kStopTimeout = "timed out waiting for Korvane vantor to stop";

// Holds the update flag for as long as the returned guard lives. The tests declare the guard after
// the world, so it is destroyed first, while the state that owns the flag still exists.
UpdateGuard take_guard(const OpsWorld& world) {
  auto guard = UpdateGuard::try_acquire(world.state->update_in_progress);
  // ASSERT_ macros need a function returning void, so a flag that is already taken is reported by
  // an exception, which GoogleTest turns into a failure of the running test.
  if (!guard) throw std::runtime_error("guard busy");
  return std::move(*guard);
}

// The three channel items with `chosen` marked, in the order a switch re-labels them.
Lines channel_marks(ReleaseChannel chosen) {
  // At most one comparison is true, so one label at most is marked. The order counts, because
  // EXPECT_LABELS compares whole vectors: the same three labels in another order would not match.
  return {radio("channel_stable", "Stable", chosen == ReleaseChannel::Stable),
          radio("channel_beta", "Beta", chosen == ReleaseChannel::Beta),
          radio("channel_dev", "Dev", chosen == ReleaseChannel::Dev)};
}
// Works like channel_marks for the two backend items; the order matters here too.
Lines backend_marks(Backend chosen) {
  return {radio("backend_vantor_stable", "Korvane Vantor (stable)", chosen == Backend::VantorStable),
          radio("backend_vantor_beta", "Korvane Vantor (beta)", chosen == Backend::VantorBeta)};
}
// Joins two rounds of re-labelling. A failed switch from Stable to Beta changes the channel items
// twice, so six lines are expected: three with Beta marked, then three with Stable marked. The
// first list is taken by value and extended in place.
Lines concat(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The radio label changes since the last call; none when the radio slots are not ours.
std::optional<Lines> labels() {
  // Taking the labels also consumes them. The tests therefore call labels() once right after
  // building the world and drop the result, so that later checks see just the changes made by the
  // switch.
  if (auto* r = opstest::radios()) return r->take_labels();
  return std::nullopt;
}
// A macro, so that a failed comparison is reported at the line of the test that used it. Without
// radio slots of our own the check is skipped and the argument is not even evaluated. Each use
// consumes the recorded changes, so a second use in a row sees those made since the first.
#define EXPECT_LABELS(expected)                     \
  do {                                              \
    if (auto got__ = labels()) {                    \
      EXPECT_EQ(*got__, (expected));                \
    }                                               \
  } while (0)

// Searching backwards from position 0 can match at the very start alone, which makes this a prefix
// test: the target itself and longer ones that begin with it count. The comparison adds 0 or 1.
std::size_t count_target(const Capture& cap, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& r : cap.records()) n += r.target.rfind(prefix, 0) == 0;
  return n;
}

// What a version refresh saw when it ran.
struct RefreshSeen {
  // Check this first: with no run the two fields below keep their defaults, and a false
  // backend_running would prove nothing.
  int runs = 0;
  settings::Settings saved;  // the settings file
  bool backend_running = false;
};

// Options with short readiness waits and refreshes that record what they saw.
SwitchOptions recording_options(const OpsWorld& world, RefreshSeen& version, RefreshSeen& vantor,
                                std::chrono::milliseconds ready_limit = 20s) {
  // The options returned keep references to the world and to both records, so all three have to
  // outlive the switch that uses them.
  SwitchOptions o;
  o.ready_limit = ready_limit;
  o.ready_timings.request_timeout = 1000ms;
  o.ready_timings.pause = 50ms;
  // Builds one callback per record. The inner lambda captures a reference to the caller's
  // RefreshSeen, not to the parameter, so it stays valid after this lambda has returned.
  auto recorder = [&world](RefreshSeen& seen) {
    return [&world, &seen](const framework::AppHandle&) {
      ++seen.runs;
      // Reads the file at the moment of the refresh. Whether it holds the old or the new choice is
      // how the tests tell a refresh before the save from one after it.
      seen.saved = world.saved();
      seen.backend_running = world.state->daemon.is_running();
    };
  };
  // Separate records show which of the two lines was refreshed: a channel switch must leave the
  // vantor record at zero runs, a backend switch the other one.
  o.refresh_version = recorder(version);
  o.refresh_vantor_version = recorder(vantor);
  return o;
}

}  // namespace

// stable -> beta -> dev -> stable -> beta (no newer beta), then dev with a settings file
// that cannot be written: each installs the channel's version, saves, refreshes the
// version line after saving, and starts the backend without waiting for it.
TEST(SwitchReleaseChannel, InstallsEachChannelsVersionAndSavesIt) {
  OpsWorld world;
  (void)labels();
  world.start_backend();
  auto guard = take_guard(world);
  const std::string korvane_json = "/pypi/korvane/json";

  struct Step {
    ReleaseChannel target;
    Args pip;
    int index_requests;
    const char* name;
  };
  // The rows run in order on one world and each starts from the channel the row above has saved.
  // Reordering them can make a target equal the saved channel, which gives Unchanged and no steps
  // at all. Dev installs from an archive URL and so asks the index nothing.
  const Step steps[] = {
      {ReleaseChannel::Beta, {"install", "korvane==2025.4.0b1"}, 1, "Beta"},
      {ReleaseChannel::Dev, {"install", "--force-reinstall", world.archive_url()}, 0, "Dev"},
      {ReleaseChannel::Stable, {"install", "korvane==2025.3.0"}, 1, "Stable"},
      // No beta newer than the stable release: the beta channel pins the stable version.
      {ReleaseChannel::Beta, {"install", "korvane==2025.5.0"}, 1, "Beta"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Compares addresses, which works because the loop binds by reference; the name would not do,
    // since the first row is called Beta too. A row inserted earlier shifts this index.
    if (&step == &steps[3]) {
      // The new release 2025.5.0 is later than the beta 2025.4.0b1, so the same Beta target that
      // was pinned to korvane==2025.4.0b1 in the first row now expects korvane==2025.5.0.
      world.index.add_file("korvane", "2025.5.0", "korvane-2025.5.0-py3-none-any.whl");
      world.index.set_info_version("korvane", "2025.5.0");
    }
    const auto pid_before = world.state->daemon.pid();
    // The index goes on counting from step to step, so the check below uses the difference. The
    // pip record is cleared instead.
    const int hits_before = world.index.hits(korvane_json);
    world.clear_pip_calls();
    RefreshSeen version, vantor;
    ProgressLog progress;
    Capture cap;

    SwitchOutcome outcome = control::ops::switch_::switch_release_channel(
        world.app, *world.state, guard, progress.fn(), step.target, recording_options(world, version, vantor));

    // The flag in Done is true here although a channel switch does not wait for the backend; it
    // becomes false when a readiness wait runs out, as in the backend switch below.
    EXPECT_EQ(outcome, SwitchOutcome{SwitchOutcome::Done{true}});
    EXPECT_THAT(progress.lines, ElementsAre("stop|stopping the dashboard",
                                            std::string("install|installing Korvane from the ") + step.name +
                                                " channel",
                                            "start|starting the dashboard"));
    // Matches the complete list, so a second pip run or an extra argument fails as well.
    EXPECT_THAT(world.pip_calls(), ElementsAre(step.pip));
    EXPECT_EQ(world.index.hits(korvane_json) - hits_before, step.index_requests);
    EXPECT_TRUE(cap.contains(Level::Info, std::string("Switched to ") + step.name + " channel successfully"));
    EXPECT_EQ(cap.count(Level::Error), 0u);
    // Saved, then the version line, then the start.
    EXPECT_EQ(world.saved().release_channel, step.target);
    EXPECT_EQ(world.state->settings.read()->release_channel, step.target);
    EXPECT_EQ(version.runs, 1);
    // The refresh found the new channel already in the file, so the save came first; the next
    // check shows that the backend had not been started by then.
    EXPECT_EQ(version.saved.release_channel, step.target);
    EXPECT_FALSE(version.backend_running);
    EXPECT_EQ(vantor.runs, 0);
    // A new backend, and no readiness wait.
    EXPECT_TRUE(world.state->daemon.is_running());
    // A running backend alone could be the old one that was not stopped; a different pid shows
    // that it was replaced.
    EXPECT_NE(world.state->daemon.pid(), pid_before);
    EXPECT_FALSE(cap.contains(Level::Info, "Backend is ready"));
    EXPECT_FALSE(cap.contains(Level::Warn, "Timeout waiting for backend to be ready"));
    EXPECT_LABELS(channel_marks(step.target));
  }

  // A settings file that cannot be written changes nothing in the outcome. (The tray's
  // own version refresh this time: it detects the installed version without a warning.)
  std::filesystem::remove(world.settings_file());
  // A directory under the file's name makes the save fail for every user, whereas permission bits
  // would not hold back root. The plain file has to be removed first, since create_directories
  // does not replace it.
  std::filesystem::create_directories(world.settings_file());
  ProgressLog progress;
  Capture cap;
  SwitchOutcome outcome = control::ops::switch_::switch_release_channel(world.app, *world.state, guard, progress.fn(),
                                                                        ReleaseChannel::Dev);
  EXPECT_EQ(outcome, SwitchOutcome{SwitchOutcome::Done{true}});
  EXPECT_EQ(progress.lines.size(), 3u);
  EXPECT_EQ(cap.count(Level::Warn, "Failed to save settings: Failed to write settings file"), 1u);
  // Together with the line above: the failed save is the one warning, so the version refresh added
  // none.
  EXPECT_EQ(cap.count(Level::Warn), 1u);
  // Memory has the new channel while the path on disk is still a directory, so the two differ
  // until a later save succeeds.
  EXPECT_EQ(world.state->settings.read()->release_channel, ReleaseChannel::Dev);
  EXPECT_TRUE(std::filesystem::is_directory(world.settings_file()));
  EXPECT_TRUE(world.state->daemon.is_running());
  EXPECT_LABELS(channel_marks(ReleaseChannel::Dev));
}

// stable -> beta installs the newest release of any kind unpinned and waits for the
// dashboard; beta -> stable pins the stable release and reports a dashboard that never
// becomes ready. The version line is refreshed before the choice is saved.
TEST(SwitchBackend, InstallsTheLineRefreshesSavesStartsAndWaits) {
  OpsWorld world;
  (void)labels();
  world.start_backend();
  auto guard = take_guard(world);

  {
    RefreshSeen version, vantor;
    ProgressLog progress;
    Capture cap;
    const auto pid_before = world.state->daemon.pid();
    SwitchOutcome outcome = control::ops::switch_::switch_backend(world.app, *world.state, guard, progress.fn(),
                                                                  Backend::VantorBeta,
                                                                  recording_options(world, version, vantor));
    EXPECT_EQ(outcome, SwitchOutcome{SwitchOutcome::Done{true}});
    EXPECT_THAT(progress.lines,
                ElementsAre("stop|stopping the backend", "install|installing korvane-vantor (Korvane Vantor (beta))",
                            "start|starting the backend", "wait|waiting for the backend to become ready"));
    // No version is pinned: --pre lets pip pick a pre-release by itself. That is why the index's
    // JSON is not asked for, which the next check confirms.
    EXPECT_THAT(world.pip_calls(), ElementsAre(Args{"install", "--upgrade", "--pre", "korvane-vantor"}));
    EXPECT_EQ(world.index.hits("/pypi/korvane-vantor/json"), 0);
    // The version line first (the old choice still saved), then the save.
    EXPECT_EQ(vantor.runs, 1);
    // The reverse of the channel switch: the refresh still found the old backend in the file, so
    // it ran before the save.
    EXPECT_EQ(vantor.saved.backend, Backend::VantorStable);
    EXPECT_FALSE(vantor.backend_running);
    EXPECT_EQ(version.runs, 0);
    EXPECT_EQ(world.saved().backend, Backend::VantorBeta);
    // Switching the backend must leave the release channel as it was.
    EXPECT_EQ(world.saved().release_channel, world.saved_at_start.release_channel);
    EXPECT_TRUE(cap.contains(Level::Info, "Switched backend to Korvane Vantor (beta)"));
    EXPECT_TRUE(cap.contains(Level::Info, "Backend is ready"));
    EXPECT_EQ(cap.count(Level::Error), 0u);
    EXPECT_TRUE(world.state->daemon.is_running());
    EXPECT_NE(world.state->daemon.pid(), pid_before);
    EXPECT_LABELS(backend_marks(Backend::VantorBeta));
  }

  // The next backend answers 503 at its root: the switch is done but not ready. (The
  // tray's own version refresh this time.)
  world.backend_faults(R"({"root_status": 503})");
  {
    ProgressLog progress;
    Capture cap;
    world.clear_pip_calls();
    SwitchOptions options;
    // The root goes on answering 503, so the whole limit is used up. At 400ms with pauses of 50ms
    // there is room for no more than eight pauses, which keeps the test short.
    options.ready_limit = 400ms;
    options.ready_timings.pause = 50ms;
    SwitchOutcome outcome = control::ops::switch_::switch_backend(world.app, *world.state, guard, progress.fn(),
                                                                  Backend::VantorStable, options);
    // A dashboard that is not ready does not undo the switch: the choice is saved, the backend
    // runs, and the false flag and one warning are the only signs.
    EXPECT_EQ(outcome, SwitchOutcome{SwitchOutcome::Done{false}});
    EXPECT_EQ(progress.lines.size(), 4u);
    // Towards stable the version is pinned and --pre is gone, unlike the unpinned install above.
    EXPECT_THAT(world.pip_calls(), ElementsAre(Args{"install", "--upgrade", "korvane-vantor==2025.3.0"}));
    EXPECT_TRUE(cap.contains(Level::Warn, "Timeout waiting for backend to be ready"));
    EXPECT_EQ(cap.count(Level::Warn), 1u) << "the version detection worked";
    EXPECT_TRUE(cap.contains(Level::Info, "Switched backend to Korvane Vantor (stable)"));
    EXPECT_EQ(world.saved().backend, Backend::VantorStable);
    EXPECT_TRUE(world.state->daemon.is_running());
    EXPECT_LABELS(backend_marks(Backend::VantorStable));
  }
}

// The saved value again: nothing at all happens.
TEST(SwitchSequences, SameValueIsUnchangedWithoutAnyStep) {
  settings::Settings start;
  start.release_channel = ReleaseChannel::Beta;
  start.backend = Backend::VantorBeta;
  OpsWorld world({start});
  (void)labels();
  world.start_backend();
  const auto pid = world.state->daemon.pid();
  auto guard = take_guard(world);
  const auto file_before = testsupport::read_file(world.settings_file());

  ProgressLog progress;
  // Opened after start_backend, so the log lines of that first start are not counted when the test
  // later demands none from the daemon.
  Capture cap;
  RefreshSeen version, vantor;
  EXPECT_EQ(control::ops::switch_::switch_release_channel(world.app, *world.state, guard, progress.fn(),
                                                          ReleaseChannel::Beta,
                                                          recording_options(world, version, vantor)),
            SwitchOutcome{SwitchOutcome::Unchanged{}});
  EXPECT_EQ(control::ops::switch_::switch_backend(world.app, *world.state, guard, progress.fn(), Backend::VantorBeta,
                                                  recording_options(world, version, vantor)),
            SwitchOutcome{SwitchOutcome::Unchanged{}});
  EXPECT_THAT(progress.lines, IsEmpty());
  EXPECT_THAT(world.pip_calls(), IsEmpty());
  EXPECT_EQ(world.index.hits("/pypi/korvane/json") + world.index.hits("/pypi/korvane-vantor/json"), 0);
  EXPECT_EQ(version.runs + vantor.runs, 0);
  EXPECT_EQ(count_target(cap, "korvane_desktop::daemon"), 0u) << "no stop, no start";
  EXPECT_EQ(world.state->daemon.pid(), pid);
  // Compared as raw text, not as parsed settings, so a rewrite that changed the formatting alone
  // would show up too.
  EXPECT_EQ(testsupport::read_file(world.settings_file()), file_before);
  // An empty list means that the items are there and none was re-labelled; without radio slots
  // labels() gives no list and nothing is compared.
  EXPECT_LABELS(Lines{});
}

// An install that fails: the radio items go back, the backend is started again (or that
// fails too), and the setting stays.
TEST(SwitchSequences, FailedInstallRevertsAndRestarts) {
  enum class Fault { PipFails, PipFailsAndBreaksPython, IndexBroken };
  struct Case {
    const char* name;
    bool channel;  // else the backend switch
    Fault fault;
  };
  // There is no backend case with a broken index: the switch to the beta backend does not ask the
  // index, so garbage there could not make it fail.
  const Case cases[] = {
      {"channel, pip fails", true, Fault::PipFails},
      {"channel, pip fails and no restart", true, Fault::PipFailsAndBreaksPython},
      {"channel, index answers garbage", true, Fault::IndexBroken},
      {"backend, pip fails", false, Fault::PipFails},
      {"backend, pip fails and no restart", false, Fault::PipFailsAndBreaksPython},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, because a failing pip, a deleted interpreter or a broken index
    // route would otherwise carry over into the next one.
    OpsWorld world;
    (void)labels();
    world.start_backend();
    auto guard = take_guard(world);
    if (c.fault != Fault::IndexBroken) world.pip_fails();
    if (c.fault == Fault::PipFailsAndBreaksPython) world.pip_breaks_python();
    // The status is 200, so the request itself succeeds and the failure comes from parsing the
    // body, before pip is run.
    if (c.fault == Fault::IndexBroken) world.index.set_route("/pypi/korvane/json", 200, "<html>maintenance</html>");
    const bool restarts = c.fault != Fault::PipFailsAndBreaksPython;
    const std::string python_missing = "Python not found at \"" + world.state->daemon.python_path().string() + "\"";

    ProgressLog progress;
    Capture cap;
    RefreshSeen version, vantor;
    SwitchOutcome outcome =
        c.channel ? control::ops::switch_::switch_release_channel(world.app, *world.state, guard, progress.fn(),
                                                                  ReleaseChannel::Beta,
                                                                  recording_options(world, version, vantor))
                  : control::ops::switch_::switch_backend(world.app, *world.state, guard, progress.fn(),
                                                          Backend::VantorBeta,
                                                          recording_options(world, version, vantor));

    const auto* failed = outcome.install_failed();
    // Has to be an ASSERT, as the pointer is used right below. It leaves the whole test, so the
    // remaining cases do not run after it.
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->restarted, restarts);
    if (c.fault == Fault::IndexBroken) {
      EXPECT_EQ(failed->error, "Failed to parse PyPI response for korvane");
      EXPECT_THAT(world.pip_calls(), IsEmpty());
    } else {
      // Just the start is fixed; what follows comes from the failed pip run. The full text is
      // reused below to check that the log line and the outcome carry the same message.
      EXPECT_THAT(failed->error, StartsWith(c.channel ? "pip install failed: " : "pip install korvane-vantor failed: "));
      EXPECT_EQ(world.pip_calls().size(), 1u);
    }
    // Stop and install. The restart after a failed install is not announced as a step, even when
    // it succeeds.
    EXPECT_EQ(progress.lines.size(), 2u);
    EXPECT_EQ(progress.lines.back(),
              c.channel ? "install|installing Korvane from the Beta channel"
                        : "install|installing korvane-vantor (Korvane Vantor (beta))");
    const std::string error_line =
        (c.channel ? "Channel switch failed: " : "Failed to install korvane-vantor: ") + failed->error;
    EXPECT_EQ(cap.count(Level::Error, error_line), 1u);
    const std::string restart_line = std::string("Failed to restart backend after ") +
                                     (c.channel ? "failed channel switch" : "failed backend switch") + ": " +
                                     python_missing;
    EXPECT_EQ(cap.count(Level::Error, restart_line), restarts ? 0u : 1u);
    // The totals catch errors that the two exact texts above would miss: one for the install, and
    // a second when the restart fails as well.
    EXPECT_EQ(cap.count(Level::Error), restarts ? 1u : 2u);
    EXPECT_EQ(world.state->daemon.is_running(), restarts);
    EXPECT_EQ(version.runs + vantor.runs, 0);
    // Nothing saved, in memory or on disk.
    EXPECT_EQ(world.saved(), world.saved_at_start);
    EXPECT_EQ(world.state->settings.snapshot(), world.saved_at_start);
    // The items move to the new choice first and go back once the switch has failed, so both
    // rounds are expected, in that order.
    EXPECT_LABELS(c.channel ? concat(channel_marks(ReleaseChannel::Beta), channel_marks(ReleaseChannel::Stable))
                            : concat(backend_marks(Backend::VantorBeta), backend_marks(Backend::VantorStable)));
  }
}

// Installed, but the backend does not start: the new choice is saved and stays selected.
TEST(SwitchSequences, FailedStartKeepsTheNewChoice) {
  for (const bool channel : {true, false}) {
    SCOPED_TRACE(channel ? "channel" : "backend");
    OpsWorld world;
    (void)labels();
    world.start_backend();
    auto guard = take_guard(world);
    // Without pip_fails the install itself succeeds, but the interpreter is gone afterwards, so
    // the failure comes at the start.
    world.pip_breaks_python();
    const std::string python_missing = "Python not found at \"" + world.state->daemon.python_path().string() + "\"";

    ProgressLog progress;
    Capture cap;
    RefreshSeen version, vantor;
    SwitchOutcome outcome =
        channel ? control::ops::switch_::switch_release_channel(world.app, *world.state, guard, progress.fn(),
                                                                ReleaseChannel::Dev,
                                                                recording_options(world, version, vantor))
                : control::ops::switch_::switch_backend(world.app, *world.state, guard, progress.fn(),
                                                        Backend::VantorBeta, recording_options(world, version, vantor));

    EXPECT_EQ(outcome, SwitchOutcome{SwitchOutcome::StartFailed{python_missing}});
    // For the backend switch this is one line fewer than usual: the wait is announced after a
    // start that worked, and here there was none.
    EXPECT_EQ(progress.lines.size(), 3u);
    EXPECT_EQ(progress.lines.back(), channel ? "start|starting the dashboard" : "start|starting the backend");
    EXPECT_EQ(cap.count(Level::Error, (channel ? "Failed to restart backend after channel switch: "
                                               : "Failed to start daemon after backend switch: ") +
                                          python_missing),
              1u);
    EXPECT_EQ(cap.count(Level::Error), 1u);
    // The channel switch logs its success before it starts the backend, so the line is there
    // despite the failed start. The backend switch logs its own after the start, so the check
    // below finds none.
    EXPECT_EQ(cap.contains(Level::Info, "Switched to Dev channel successfully"), channel);
    EXPECT_FALSE(cap.contains(Level::Info, "Switched backend to"));
    EXPECT_FALSE(world.state->daemon.is_running());
    EXPECT_EQ(version.runs, channel ? 1 : 0);
    EXPECT_EQ(vantor.runs, channel ? 0 : 1);
    if (channel) {
      EXPECT_EQ(world.saved().release_channel, ReleaseChannel::Dev);
      EXPECT_LABELS(channel_marks(ReleaseChannel::Dev));
    } else {
      EXPECT_EQ(world.saved().backend, Backend::VantorBeta);
      EXPECT_LABELS(backend_marks(Backend::VantorBeta));
    }
  }
}

// A backend that ignores SIGTERM past the stop limit: nothing installed or started, the
// radio items back on the saved value.
TEST(SwitchSequences, FailedStopChangesNothing) {
  for (const bool channel : {true, false}) {
    SCOPED_TRACE(channel ? "channel" : "backend");
    opstest::WorldOptions options;
    // The stop is meant to run out of time here, so this limit is roughly what each pass spends
    // waiting.
    options.timings.stop_wait = 300ms;
    OpsWorld world(options);
    (void)labels();
    // Set before the start, because a fault applies to the next backend that is started, not to
    // one already running.
    world.backend_faults(R"({"ignore_sigterm": true})");
    world.start_backend();
    const auto pid = world.state->daemon.pid();
    auto guard = take_guard(world);

    ProgressLog progress;
    Capture cap;
    RefreshSeen version, vantor;
    SwitchOutcome outcome =
        channel ? control::ops::switch_::switch_release_channel(world.app, *world.state, guard, progress.fn(),
                                                                ReleaseChannel::Beta,
                                                                recording_options(world, version, vantor))
                : control::ops::switch_::switch_backend(world.app, *world.state, guard, progress.fn(),
                                                        Backend::VantorBeta, recording_options(world, version, vantor));

    EXPECT_EQ(outcome, SwitchOutcome{SwitchOutcome::StopFailed{kStopTimeout}});
    EXPECT_THAT(progress.lines,
                ElementsAre(channel ? "stop|stopping the dashboard" : "stop|stopping the backend"));
    EXPECT_EQ(cap.count(Level::Error, std::string("Failed to stop ") +
                                          (channel ? "backend for channel switch" : "daemon for backend switch") +
                                          ": " + kStopTimeout),
              1u);
    EXPECT_EQ(cap.count(Level::Error), 1u);
    EXPECT_FALSE(cap.contains(Level::Info, "Starting Korvane vantor"));
    EXPECT_THAT(world.pip_calls(), IsEmpty());
    EXPECT_EQ(world.index.hits("/pypi/korvane/json"), 0);
    EXPECT_EQ(version.runs + vantor.runs, 0);
    EXPECT_EQ(world.saved(), world.saved_at_start);
    EXPECT_EQ(world.state->settings.snapshot(), world.saved_at_start);
    EXPECT_TRUE(world.state->daemon.is_running());
    // The same pid: the backend that ignored the signal is still the one running, and no second
    // one was started beside it.
    EXPECT_EQ(world.state->daemon.pid(), pid);
    EXPECT_LABELS(channel ? concat(channel_marks(ReleaseChannel::Beta), channel_marks(ReleaseChannel::Stable))
                          : concat(backend_marks(Backend::VantorBeta), backend_marks(Backend::VantorStable)));
  }
}

// Without wait: ready as soon as the start succeeded. With wait: the readiness result.
// A failed stop starts nothing; a failed start is the error too.
TEST(RestartDaemon, RestartsWaitsAndReportsFailures) {
  opstest::WorldOptions options;
  // Every restart in this test stops a backend under this limit. The ordinary ones must end within
  // two seconds; the last row uses the limit up.
  options.timings.stop_wait = 2000ms;
  OpsWorld world(options);
  world.start_backend();
  auto guard = take_guard(world);
  SwitchOptions fast;
  fast.ready_limit = 20s;
  fast.ready_timings.pause = 50ms;

  struct Step {
    const char* name;
    std::function<void()> before;
    bool wait;
    std::chrono::milliseconds limit;
    util::Result<bool> expected;
    Lines progress;
  };
  // The second line appears once the start has worked. A failed stop therefore expects the short
  // list even though the row asks for a wait.
  const Lines with_wait{"restart|restarting the dashboard", "wait|waiting for the dashboard to become ready"};
  const Lines without_wait{"restart|restarting the dashboard"};
  const std::string python_missing = "Python not found at \"" + world.state->daemon.python_path().string() + "\"";
  // The rows share one world and build on each other: each restart stops the backend that the row
  // above started. The fault of the fourth row replaces the 503 of the third, so that backend
  // becomes ready, and the fifth row then fails to stop it.
  Step steps[] = {
      {"no wait", [] {}, false, 20s, true, without_wait},
      {"wait, ready", [] {}, true, 20s, true, with_wait},
      // The next backend never answers 2xx at its root.
      {"wait, never ready", [&] { world.backend_faults(R"({"root_status": 503})"); }, true, 400ms, false, with_wait},
      // The next backend ignores SIGTERM (once it answers, its handler is set); the restart
      // after that cannot stop it.
      {"stop works, next ignores SIGTERM", [&] { world.backend_faults(R"({"ignore_sigterm": true})"); }, true, 20s,
       true, with_wait},
      {"stop fails", [] {}, true, 20s, util::fail(kStopTimeout), without_wait},
  };
  for (Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Runs ahead of the restart, so that a fault set here reaches the backend this restart starts
    // and not the one it stops.
    step.before();
    const auto pid_before = world.state->daemon.pid();
    ProgressLog progress;
    Capture cap;
    fast.ready_limit = step.limit;
    auto result = control::ops::switch_::restart_daemon(*world.state, guard, progress.fn(), step.wait, fast);
    // An ASSERT, because the branches below read the value or the error of both results, and a
    // mismatch would read the one that is not there.
    ASSERT_EQ(result.has_value(), step.expected.has_value());
    if (result) {
      EXPECT_EQ(*result, *step.expected);
      EXPECT_TRUE(world.state->daemon.is_running());
      EXPECT_NE(world.state->daemon.pid(), pid_before);
    } else {
      // The whole chain equals the bare message, so the restart passes the daemon's error on
      // without adding context to it.
      EXPECT_EQ(result.error().chain(), step.expected.error().message());
      EXPECT_FALSE(cap.contains(Level::Info, "Starting Korvane vantor"));
      EXPECT_EQ(world.state->daemon.pid(), pid_before);
    }
    EXPECT_EQ(progress.lines, step.progress);
    // The error is handed to the caller in the result, and logging it is left to the caller.
    EXPECT_EQ(cap.count(Level::Error), 0u) << "a restart logs nothing of its own";
  }

  // Free the backend that ignores SIGTERM, then make the start fail.
  ::killpg(static_cast<pid_t>(world.state->daemon.pid()), SIGKILL);
  // The kill takes effect a little later. Waiting until the daemon sees its backend gone means
  // that the next restart has nothing left to stop and gets as far as the start.
  ASSERT_TRUE(opstest::wait_until([&] { return !world.state->daemon.is_running(); }));
  std::filesystem::remove(world.state->daemon.python_path());
  ProgressLog progress;
  auto result = control::ops::switch_::restart_daemon(*world.state, guard, progress.fn(), true, fast);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().chain(), python_missing);
  // The call asked for a wait, but the failed start returns before the wait is announced.
  EXPECT_EQ(progress.lines, without_wait);
}
