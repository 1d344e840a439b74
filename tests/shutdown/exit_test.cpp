// The exit path inside a running event loop: the run-event handler with the test world's
// backend, a scripted pip, and exit requests as quit, the tray and the signals make them.
#include "shutdown/shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "control/ops/guard.h"
#include "control/ops/ops_world.h"
#include "control/ops/switch/switch.h"
#include "control/protocol/socket_path.h"
#include "logging/log.h"
#include "platform/process/live_groups.h"

namespace {

using logging::Level;
using logging::testing::Capture;
using opstest::OpsWorld;
using opstest::wait_until;
using namespace std::chrono_literals;
using Events = std::vector<std::string>;

struct LoopRun {
  int code = -1;
  // For each exit request whether it was "put off" or "goes ahead", then "exit".
  Events events;
};

// Runs an application whose setup registers `state` (when given) with the exit handler
// on this thread. `drive` runs on a thread of its own once the loop is ready; `at_exit`
// runs on the exit event, before anything of the handler's exit has happened after it.
LoopRun run_app(const std::shared_ptr<AppState>& state, const std::function<void(const framework::AppHandle&)>& drive,
                const std::function<void()>& at_exit = {}) {
  framework::Builder builder;
  builder.backend(fwtest::headless());
  builder.setup([state](const framework::AppHandle& h) {
    if (state) h.manage(state);
    return util::Status{};
  });
  auto app = builder.build(fwtest::context());
  if (!app) throw std::runtime_error(app.error().chain());
  LoopRun run;
  std::thread driver;
  auto outcome = app->run_loop([&](const framework::AppHandle& h, framework::RunEvent& ev) {
    using Kind = framework::RunEvent::Kind;
    if (ev.kind() == Kind::Exit && at_exit) at_exit();
    korvane::shutdown::on_run_event(h, ev);
    switch (ev.kind()) {
      case Kind::Ready:
        driver = std::thread([&drive, h] { drive(h); });
        break;
      case Kind::ExitRequested:
        run.events.push_back(ev.exit_prevented() ? "put off" : "goes ahead");
        break;
      case Kind::Exit:
        run.events.push_back("exit");
        break;
    }
  });
  if (driver.joinable()) driver.join();
  // The exit has stopped the children of this process; the next run may start some.
  platform::process::live_groups::reopen_for_tests();
  if (!outcome) throw std::runtime_error(outcome.error().chain());
  run.code = outcome->code;
  return run;
}

TEST(Exit, EveryRequestDuringTheStopWaitsForIt) {
  OpsWorld world;
  world.backend_faults(R"({"stop_delay": 1.5})");  // honours SIGTERM, but slowly
  world.start_backend();
  const auto pid = static_cast<pid_t>(world.state->daemon.pid());
  Capture cap;
  bool alive_at_exit = true;
  auto run = run_app(
      world.state,
      [&](const framework::AppHandle& h) {
        h.exit(0);  // quit
        // While the stop waits: a signal, and the tray's Quit.
        wait_until([&] { return cap.contains(Level::Info, "Stopping Korvane vantor"); });
        h.exit(0);
        h.exit(0);
      },
      [&] { alive_at_exit = testsupport::group_alive(pid); });

  EXPECT_EQ(run.code, 0);
  EXPECT_FALSE(alive_at_exit) << "the exit went ahead before the backend had stopped";
  EXPECT_EQ(run.events, (Events{"put off", "put off", "put off", "goes ahead", "exit"}));
  EXPECT_EQ(cap.count(Level::Info, "Stopping Korvane daemon before exit"), 1u);
  EXPECT_EQ(cap.count(Level::Info, "Korvane vantor exited with status: exit status: 0"), 1u);
  EXPECT_EQ(cap.count(Level::Warn), 0u);
  EXPECT_FALSE(world.state->daemon.is_running());
}

// A running backend that ignores SIGTERM, with the stop limit `stop_wait`. The program
// leaves it running on purpose; the test kills it at the end.
struct StubbornBackend {
  opstest::WorldOptions options;
  OpsWorld world;
  pid_t pid = 0;
  explicit StubbornBackend(std::chrono::milliseconds stop_wait) : options(with(stop_wait)), world(options) {
    world.backend_faults(R"({"ignore_sigterm": true})");
    world.start_backend();
    pid = static_cast<pid_t>(world.state->daemon.pid());
  }
  ~StubbornBackend() {
    if (pid > 0) ::killpg(pid, SIGKILL);
  }
  static opstest::WorldOptions with(std::chrono::milliseconds stop_wait) {
    opstest::WorldOptions o;
    o.timings.stop_wait = stop_wait;
    return o;
  }
};

TEST(Exit, ABackendThatDoesNotStopIsSaidAndLeftRunning) {
  StubbornBackend stubborn(300ms);
  OpsWorld& world = stubborn.world;
  const pid_t pid = stubborn.pid;
  Capture cap;
  auto run = run_app(world.state, [](const framework::AppHandle& h) { h.exit(0); });

  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.events, (Events{"put off", "goes ahead", "exit"}));
  EXPECT_EQ(cap.count(Level::Warn, "Error stopping daemon: timed out waiting for Korvane vantor to stop"), 1u);
  EXPECT_EQ(cap.count(Level::Warn, "Backend did not stop; exiting and leaving it running"), 1u);
  EXPECT_FALSE(testsupport::process_ended(pid)) << "never force-killed";
  // Still recorded: the next start stops it.
  EXPECT_NE(testsupport::read_file(world.data_dir() / "backend.json").find(std::to_string(pid)), std::string::npos);
}

TEST(Exit, WithNothingRunningTheExitGoesAheadAtOnce) {
  OpsWorld world;  // the backend never started
  // A file where the control socket would be: this run bound no socket, so it stays.
  auto socket = control::protocol::socket_path();
  ASSERT_TRUE(socket);
  testsupport::write_file(*socket, "not ours");
  for (const bool with_state : {true, false}) {
    SCOPED_TRACE(with_state ? "state registered" : "before the state exists");
    Capture cap;
    auto run = run_app(with_state ? world.state : nullptr, [](const framework::AppHandle& h) { h.exit(0); });
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.events, (Events{"goes ahead", "exit"}));
    EXPECT_FALSE(cap.contains(Level::Info, "before exit"));
    EXPECT_EQ(testsupport::read_file(*socket), "not ours");
  }
}

TEST(Exit, DuringASwitchPipIsStoppedAndNoBackendComesBack) {
  OpsWorld world;
  world.start_backend();
  world.pip_sleeps(60);
  auto guard = control::ops::UpdateGuard::try_acquire(world.state->update_in_progress);
  ASSERT_TRUE(guard);
  std::optional<control::ops::switch_::SwitchOutcome> outcome;
  std::thread switching([&] {
    outcome = control::ops::switch_::switch_backend(world.app, *world.state, *guard, nullptr,
                                                    settings::Backend::VantorBeta, {});
  });

  Capture cap;
  pid_t pip = 0;
  bool pip_alive_at_exit = true;
  bool backend_at_exit = true;
  auto run = run_app(
      world.state,
      [&](const framework::AppHandle& h) {
        wait_until([&] { return (pip = world.pip_pid()) != 0; });
        h.exit(0);  // SIGTERM while pip installs
      },
      [&] {
        pip_alive_at_exit = pip == 0 || !testsupport::process_ended(pip);
        backend_at_exit = world.state->daemon.is_running();
      });
  if (pip > 0 && !testsupport::process_ended(pip)) ::kill(pip, SIGKILL);  // not left behind by a failure
  switching.join();

  EXPECT_EQ(run.code, 0);
  EXPECT_FALSE(pip_alive_at_exit);
  EXPECT_FALSE(backend_at_exit);
  EXPECT_EQ(cap.count(Level::Info, "Stopping python3 -m pip (process group " + std::to_string(pip) + ") before exit"),
            1u);
  // The switch saw its install ended by the exit: nothing to report, no start.
  ASSERT_TRUE(outcome);
  auto* failed = std::get_if<control::ops::switch_::SwitchOutcome::InstallFailed>(&outcome->value);
  ASSERT_TRUE(failed) << cap.records().back().message;
  EXPECT_TRUE(failed->ended_by_exit) << failed->error;
  EXPECT_FALSE(failed->restarted);
  EXPECT_TRUE(cap.contains(Level::Info, "The install was ended by the exit; not starting the backend again"));
  EXPECT_EQ(cap.count(Level::Error), 0u);
  EXPECT_FALSE(world.state->daemon.is_running());
  EXPECT_FALSE(std::filesystem::exists(world.data_dir() / "backend.json"));
}

// The exit waits for whatever holds the backend's slot when it comes (here a restart's
// stop), then stops the backend itself. With a backend that ignores SIGTERM both take the
// whole stop limit: the exit lasts about two of them, and a start that waits for this exit
// (SingleInstanceOptions::exit_wait = longest_exit) must wait that long.
TEST(Exit, ARestartsStopUnderWayAndTheExitsOwnStopBothFitTheLongestExit) {
  StubbornBackend stubborn(2000ms);
  OpsWorld& world = stubborn.world;
  const korvane::daemon::Timings& timings = stubborn.options.timings;
  Capture cap;
  std::thread restart([&] { (void)world.state->daemon.restart(); });
  std::chrono::steady_clock::time_point asked, ended;
  auto run = run_app(
      world.state,
      [&](const framework::AppHandle& h) {
        wait_until([&] { return cap.contains(Level::Info, "Stopping Korvane vantor"); });
        asked = std::chrono::steady_clock::now();
        h.exit(0);  // quit while the restart's stop waits
      },
      [&] { ended = std::chrono::steady_clock::now(); });
  restart.join();

  EXPECT_EQ(run.events, (Events{"put off", "goes ahead", "exit"}));
  // The restart's stop and the exit's own, each the whole limit.
  EXPECT_EQ(cap.count(Level::Warn, "Timeout waiting for Korvane vantor to honor SIGTERM after 2 s"), 2u);
  const auto took = ended - asked;
  EXPECT_GT(took, 3 * timings.stop_wait / 2);
  // No pip or probe child runs here, and the end of this loop takes a moment, not the
  // process's margin: a second for it.
  EXPECT_LE(took, korvane::shutdown::longest_exit(timings, 0ms, 1000ms))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// A start that the test holds right after its spawn, before the backend is marked
// running or recorded: what an exit request can meet at any time.
class HeldStart {
 public:
  std::function<void(pid_t)> hook() {
    return [this](pid_t pid) {
      std::unique_lock lock(mutex_);
      spawned_ = pid;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    };
  }
  // The pid of the held backend once the start is held there.
  pid_t wait_held() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return spawned_ != 0; });
    return spawned_;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  pid_t spawned_ = 0;
  bool released_ = false;
};

TEST(Exit, ARequestDuringAStartStopsWhatThatStartSpawned) {
  struct Case {
    const char* name;
    bool backend_first;  // the backend runs before the sequence stops and starts it
    std::function<void(OpsWorld&)> sequence;
  };
  const std::vector<Case> cases = {
      {"the start-up start", false, [](OpsWorld& w) { (void)w.state->daemon.start(); }},
      {"a restart", true, [](OpsWorld& w) { (void)w.state->daemon.restart(); }},
      {"a backend switch", true,
       [](OpsWorld& w) {
         auto guard = control::ops::UpdateGuard::try_acquire(w.state->update_in_progress);
         if (!guard) return;
         control::ops::switch_::SwitchOptions options;
         options.ready_limit = 100ms;  // the backend is stopped by then
         (void)control::ops::switch_::switch_backend(w.app, *w.state, *guard, nullptr, settings::Backend::VantorBeta,
                                                     options);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OpsWorld world;
    if (c.backend_first) world.start_backend();
    HeldStart held;
    world.state->daemon.set_spawn_hook(held.hook());
    Capture cap;
    std::thread sequence([&] { c.sequence(world); });

    pid_t backend = 0;
    std::atomic<bool> loop_ended{false};
    bool backend_at_exit = true;
    auto run = run_app(
        world.state,
        [&](const framework::AppHandle& h) {
          backend = held.wait_held();
          h.exit(0);  // SIGTERM, quit or the tray while the backend is being spawned
          // The exit either waits for the start or has gone ahead without it.
          wait_until([&] {
            return loop_ended.load() || cap.contains(Level::Info, "Waiting for the start of Korvane vantor to finish "
                                                                  "before exit");
          });
          held.release();
        },
        [&] {
          backend_at_exit = backend > 0 && testsupport::group_alive(backend);
          loop_ended = true;
        });
    held.release();  // whatever happened
    sequence.join();

    ASSERT_GT(backend, 0) << "the start was never held";
    EXPECT_EQ(run.code, 0);
    EXPECT_FALSE(backend_at_exit) << "the backend that the start spawned outlived the exit";
    EXPECT_EQ(run.events, (Events{"put off", "goes ahead", "exit"}));
    EXPECT_EQ(cap.count(Level::Info, "Stopping Korvane daemon before exit"), 1u);
    // The sequence's own stop, then the exit's, of the backend that was still starting
    // up (its status depends on how far it got).
    EXPECT_EQ(cap.count(Level::Info, "Korvane vantor exited with status: "), c.backend_first ? 2u : 1u);
    EXPECT_FALSE(world.state->daemon.is_running());
    EXPECT_FALSE(std::filesystem::exists(world.data_dir() / "backend.json"));
  }
}

// A lost display ends the process without the loop: the exit runs on the calling thread,
// or waits for the stop that an earlier exit request started; then the exit hooks run.
TEST(Exit, WithoutTheLoopTheExitStillStopsTheBackend) {
  for (const bool stop_under_way : {false, true}) {
    SCOPED_TRACE(stop_under_way ? "a quit's stop under way" : "nothing under way");
    OpsWorld world;
    world.backend_faults(R"({"stop_delay": 0.5})");
    world.start_backend();
    const auto pid = static_cast<pid_t>(world.state->daemon.pid());
    Capture cap;
    bool alive_after = true;
    std::atomic<int> hooks{0};
    auto run = run_app(world.state, [&](const framework::AppHandle& h) {
      h.add_exit_hook([&] { ++hooks; });
      if (stop_under_way) {
        h.exit(0);
        wait_until([&] { return cap.contains(Level::Info, "Stopping Korvane vantor"); });
      }
      // No later start hands over to it from now on.
      EXPECT_EQ(h.exit_begun(), stop_under_way);
      korvane::shutdown::exit_without_loop(h);
      EXPECT_TRUE(h.exit_begun());
      alive_after = testsupport::group_alive(pid);
      // (With a stop under way, the test's loop, still alive, may have ended as well.)
      EXPECT_GE(hooks.load(), 1) << "the exit hooks ran";
      if (!stop_under_way) h.exit(0);  // ends the test's loop
    });
    EXPECT_EQ(run.code, 0);
    EXPECT_FALSE(alive_after) << "the backend outlived the exit";
    EXPECT_EQ(cap.count(Level::Info, "Stopping Korvane daemon before exit"), 1u);
    EXPECT_EQ(cap.count(Level::Info, "Korvane vantor exited with status: exit status: 0"), 1u);
    EXPECT_FALSE(world.state->daemon.is_running());
  }
}

TEST(Exit, AHandOverBeforeTheStateExistsOpensNothing) {
  for (const bool with_state : {false, true}) {
    SCOPED_TRACE(with_state ? "state registered" : "before the state exists");
    OpsWorld world;
    auto backend = fwtest::headless();
    auto app = fwtest::handle_with(backend);
    if (with_state) app.manage(world.state);
    Capture cap;
    korvane::shutdown::on_second_instance(app, {"korvane-desktop", "--use-vantor"}, "/some/where");
    EXPECT_EQ(cap.count(Level::Info,
                        "Single instance triggered from \"/some/where\" with args [\"korvane-desktop\", "
                        "\"--use-vantor\"]"),
              1u);
    if (with_state) {
      EXPECT_TRUE(wait_until([&] {
        backend->run_pending();
        return !backend->journal_of("open").empty();
      }));
    } else {
      backend->run_pending();
      EXPECT_TRUE(backend->journal_of("open").empty());
      EXPECT_EQ(runtime::active_tasks(), 0u) << "nothing was started to open it later";
    }
  }
}

}  // namespace
