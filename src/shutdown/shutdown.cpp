#include "shutdown/shutdown.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "control/server/server.h"
#include "daemon/daemon_manager.h"
#include "dashboard/dashboard.h"
#include "logging/log.h"
#include "platform/process/live_groups.h"
#include "state/app_state.h"
#include "util/text.h"

namespace korvane::shutdown {

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::shutdown";

// How far the exit has got: Idle until the first exit request that finds something to
// stop, Stopping while the one stop runs (every exit request is put off), Done once it
// has finished (the next exit request goes ahead). One per application, registered
// with the state registry on the first exit request; used on the main thread, and by
// the stop when it ends.
enum class ExitStage { Idle, Stopping, Done };

struct ExitSequence {
  std::atomic<ExitStage> stage{ExitStage::Idle};
  std::mutex mutex;
  std::condition_variable done;

  void finish() {
    {
      std::lock_guard lock(mutex);
      stage.store(ExitStage::Done);
    }
    done.notify_all();
  }
  void wait_done() {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return stage.load() == ExitStage::Done; });
  }
};

std::shared_ptr<ExitSequence> exit_sequence(const framework::AppHandle& app) {
  if (auto sequence = app.try_state<ExitSequence>()) return sequence;
  app.manage(std::make_shared<ExitSequence>());
  return app.try_state<ExitSequence>();
}

// The first thing of every exit request, on the main thread without waiting: no start
// gets past its first check from now on. Whether the exit must stop something: a
// backend that runs or is being started, a pip or probe child.
bool refuse_starts_and_look(const std::shared_ptr<AppState>& state) {
  bool backend = false;
  if (state) {
    state->daemon.refuse_starts();
    // Asked after the refusal: a start that is not counted now never spawns.
    backend = state->daemon.start_under_way() || state->daemon.is_running();
  }
  return backend || platform::process::live_groups::count() > 0;
}

// The stop before the exit: the pip and probe children first, then a start under way
// is waited for, then the backend (whichever start brought it up) gets the graceful
// stop. Blocks for up to the children's wait, a stop limit for a start or a stop that
// holds the backend's slot, and a stop limit for its own stop (see longest_exit).
void stop_before_exit(const std::shared_ptr<AppState>& state) {
  platform::process::live_groups::stop_all();
  if (!state) return;
  if (state->daemon.start_under_way())
    LOG_INFO("Waiting for the start of {} to finish before exit", daemon::BACKEND_NAME);
  if (!state->daemon.settle_start()) return;
  LOG_INFO("Stopping Korvane daemon before exit");
  if (auto stopped = state->daemon.stop(); !stopped) {
    LOG_WARN("Error stopping daemon: {}", stopped.error());
    // It is never force-killed; the next start stops it (it stays recorded).
    LOG_WARN("Backend did not stop; exiting and leaving it running");
  }
}

void spawn_exit_stop(const framework::AppHandle& app, std::shared_ptr<AppState> state,
                     std::shared_ptr<ExitSequence> sequence) {
  app.spawn("exit-stop", [app, state = std::move(state), sequence = std::move(sequence)](std::stop_token) {
    stop_before_exit(state);
    sequence->finish();
    app.exit(0);
  });
}
}  // namespace

void on_run_event(const framework::AppHandle& app, framework::RunEvent& event) {
  using Kind = framework::RunEvent::Kind;
  if (event.kind() != Kind::ExitRequested && event.kind() != Kind::Exit) return;

  std::shared_ptr<AppState> state = app.try_state<AppState>();
  if (state) state->daemon.terminate_blocking();

  if (event.kind() == Kind::ExitRequested) {
    const bool to_stop = refuse_starts_and_look(state);
    auto sequence = exit_sequence(app);
    switch (sequence->stage.load()) {
      case ExitStage::Stopping:
        event.prevent_exit();
        return;
      case ExitStage::Done:
        return;
      case ExitStage::Idle:
        break;
    }
    if (to_stop) {
      event.prevent_exit();
      sequence->stage.store(ExitStage::Stopping);
      spawn_exit_stop(app, state, sequence);
    }
    return;
  }
  control::server::remove_bound_socket();
}

std::chrono::milliseconds longest_exit(const daemon::Timings& timings, std::chrono::milliseconds children_wait,
                                       std::chrono::milliseconds end_margin) {
  // The slot's holder when the exit came, then the exit's own stop: two stop limits.
  return children_wait + 2 * timings.stop_wait + end_margin;
}

void exit_without_loop(const framework::AppHandle& app) {
  app.mark_exit_begun();
  std::shared_ptr<AppState> state = app.try_state<AppState>();
  if (state) state->daemon.terminate_blocking();
  const bool to_stop = refuse_starts_and_look(state);
  auto sequence = exit_sequence(app);
  switch (sequence->stage.load()) {
    case ExitStage::Stopping:
      // The stop task of an earlier exit request is at work: its end is ours.
      sequence->wait_done();
      break;
    case ExitStage::Done:
      break;
    case ExitStage::Idle:
      if (to_stop) {
        sequence->stage.store(ExitStage::Stopping);
        stop_before_exit(state);
        sequence->finish();
      }
      break;
  }
  control::server::remove_bound_socket();
  app.run_exit_hooks();
}

void on_second_instance(const framework::AppHandle& app, std::vector<std::string> args, std::string cwd) {
  std::string list = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) list += ", ";
    list += util::quoted(args[i]);
  }
  list += "]";
  LOG_INFO("Single instance triggered from {} with args {}", util::quoted(cwd), list);

  std::shared_ptr<AppState> state = app.try_state<AppState>();
  if (!state) return;
  // The listener's thread must not wait: the port is read in a task of its own.
  app.spawn("second-instance-open", [app, state](std::stop_token) {
    const std::uint16_t port = state->settings.read()->port;
    dashboard::open_dashboard(app, port);
  });
}

}  // namespace korvane::shutdown
