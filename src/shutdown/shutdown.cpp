#include "shutdown/shutdown.h"

#include <atomic>

#include "control/server/server.h"
#include "dashboard/dashboard.h"
#include "logging/log.h"
#include "state/app_state.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::shutdown";

// The exit-time stop runs once. When it failed (the backend ignored SIGTERM for the whole
// wait) the next exit request goes ahead and the backend is left running: it is never
// force-killed.
std::atomic<bool> g_stop_task_started{false};

void spawn_exit_stop(const framework::AppHandle& app, std::shared_ptr<AppState> state) {
  app.spawn("exit-stop", [app, state = std::move(state)](std::stop_token) {
    LOG_INFO("Stopping Korvane daemon before exit");
    if (auto stopped = state->daemon.stop(); !stopped) LOG_WARN("Error stopping daemon: {}", stopped.error());
    app.exit(0);
  });
}
}  // namespace

namespace korvane::shutdown {

void on_run_event(const framework::AppHandle& app, framework::RunEvent& event) {
  using Kind = framework::RunEvent::Kind;
  if (event.kind() != Kind::ExitRequested && event.kind() != Kind::Exit) return;

  std::shared_ptr<AppState> state = app.try_state<AppState>();
  if (state) state->daemon.terminate_blocking();

  if (event.kind() == Kind::ExitRequested) {
    if (state && state->daemon.is_running() && !g_stop_task_started.exchange(true)) {
      event.prevent_exit();
      spawn_exit_stop(app, state);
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
