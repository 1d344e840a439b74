#include "shutdown/shutdown.h"

#include <atomic>

#include "control/server/server.h"
#include "dashboard/dashboard.h"
#include "logging/log.h"
#include "platform/process/live_groups.h"
#include "state/app_state.h"
#include "util/text.h"

namespace korvane::shutdown {

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::shutdown";

// How far the exit has got: Idle until the first exit request that finds something to
// stop, Stopping while the one stop task runs (every exit request is put off), Done
// once it has finished (the next exit request goes ahead). One per application,
// registered with the state registry on the first exit request.
enum class ExitStage { Idle, Stopping, Done };

struct ExitSequence {
  std::atomic<ExitStage> stage{ExitStage::Idle};
};

std::shared_ptr<ExitSequence> exit_sequence(const framework::AppHandle& app) {
  if (auto sequence = app.try_state<ExitSequence>()) return sequence;
  app.manage(std::make_shared<ExitSequence>());
  return app.try_state<ExitSequence>();
}

void spawn_exit_stop(const framework::AppHandle& app, std::shared_ptr<AppState> state,
                     std::shared_ptr<ExitSequence> sequence) {
  app.spawn("exit-stop", [app, state = std::move(state), sequence = std::move(sequence)](std::stop_token) {
    // Nothing that is still running (a switch, the start-up task) brings a backend up
    // again from here on.
    if (state) state->daemon.refuse_starts();
    platform::process::live_groups::stop_all();
    if (state && state->daemon.is_running()) {
      LOG_INFO("Stopping Korvane daemon before exit");
      if (auto stopped = state->daemon.stop(); !stopped) {
        LOG_WARN("Error stopping daemon: {}", stopped.error());
        // It is never force-killed; the next start stops it (it stays recorded).
        LOG_WARN("Backend did not stop; exiting and leaving it running");
      }
    }
    sequence->stage.store(ExitStage::Done);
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
    const bool backend_running = state && state->daemon.is_running();
    if (backend_running || platform::process::live_groups::count() > 0) {
      event.prevent_exit();
      sequence->stage.store(ExitStage::Stopping);
      spawn_exit_stop(app, state, sequence);
    }
    return;
  }
  control::server::remove_bound_socket();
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
