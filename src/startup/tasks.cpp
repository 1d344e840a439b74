#include "startup/tasks.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "control/ops/guard.h"
#include "dashboard/dashboard.h"
#include "framework/updater/install.h"
#include "git_check/git_check.h"
#include "logging/log.h"
#include "platform/proc/facts.h"
#include "platform/process/live_groups.h"
#include "update/checker.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::startup::tasks";
}

namespace startup::tasks {

void daemon_start(const framework::AppHandle& app, const std::shared_ptr<AppState>& state, bool reinstall,
                  std::stop_token stop) {
  auto guard = control::ops::UpdateGuard::acquire_wait(state->update_in_progress, stop);
  if (!guard) return;  // cancelled while waiting: the process is ending

  state->update_checker->repair_python_tree_if_broken(app);

  if (reinstall) {
    const settings::Backend backend = state->settings.read()->backend;
    LOG_INFO("Installing/upgrading korvane-vantor for CLI override");
    if (auto installed = state->update_checker->install_vantor(app, backend); !installed)
      LOG_ERROR("Failed to install korvane-vantor: {}", installed.error());
  }

  util::Status started = state->daemon.start();
  guard.reset();

  if (!started) {
    // A start refused for the exit is no failure (the manager said why).
    if (!platform::process::live_groups::ended_by_exit(started.error()))
      LOG_ERROR("Failed to start Korvane daemon: {}", started.error());
    return;
  }
  git_check::notify_if_git_missing(app);
  git_check::notify_if_config_dir_in_git_repo(app, state->daemon.config_dir());
}

void spawn_daemon_start(const framework::AppHandle& app, std::shared_ptr<AppState> state, bool reinstall) {
  app.spawn("daemon-start", [app, state = std::move(state), reinstall](std::stop_token stop) {
    daemon_start(app, state, reinstall, stop);
  });
}

void open_dashboard_on_start(const framework::AppHandle& app, std::shared_ptr<AppState> state, std::uint16_t port,
                             std::chrono::milliseconds limit) {
  app.spawn("open-dashboard", [app, state = std::move(state), port, limit](std::stop_token stop) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + limit;
    // Whatever answers on the port before our backend runs is not our dashboard: wait
    // for the start first. A start that found the port taken opens nothing.
    const auto& daemon = state->daemon;
    while (!daemon.is_running() && !daemon.port_taken() && clock::now() < deadline) {
      if (!runtime::sleep_for(stop, START_POLL)) return;
    }
    if (daemon.port_taken()) {
      LOG_INFO("Not opening the dashboard: {}", daemon.port_taken_text());
      return;
    }
    const std::uint32_t group = daemon.pid();
    const auto left = std::max(clock::duration::zero(), deadline - clock::now());
    // A backend that was started but is gone before it was ready has nothing to show;
    // whatever answers on the port now is not ours.
    if (!dashboard::wait_for_dashboard_ready(port, group, std::chrono::ceil<std::chrono::milliseconds>(left)) &&
        group != 0 && !platform::proc::group_alive(static_cast<pid_t>(group))) {
      LOG_INFO("Not opening the dashboard: Korvane vantor is not running");
      return;
    }
    dashboard::open_dashboard(app, port);
  });
}

void spawn_update_leftover_cleanup(const framework::AppHandle& app) {
  auto target = framework::updater::default_install_target(app.process());
  if (!target) return;
  // Named now, so that an update this process starts meanwhile is never among them.
  auto names = framework::updater::find_leftovers(*target, true);
  if (names.empty()) return;
  app.spawn("update-leftovers", [target = std::move(*target), names = std::move(names)](std::stop_token) {
    framework::updater::remove_leftovers(target, names);
  });
}

void spawn_signal_handlers(const framework::AppHandle& app) {
  app.spawn("signal-watcher", [app](std::stop_token stop) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // The three are blocked in every thread since the start of the run, so they stay
    // pending until taken here (the first one only: the watcher ends after it). A short
    // wait keeps the watcher cancellable.
    const timespec tick{0, 200'000'000};
    while (!stop.stop_requested()) {
      const int sig = ::sigtimedwait(&set, nullptr, &tick);
      if (sig < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        LOG_ERROR("Failed to set up {} handler", "SIGINT");
        return;
      }
      LOG_INFO("Received {}, shutting down...", sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "SIGTERM");
      app.exit(0);
      return;
    }
  });
}

}  // namespace startup::tasks
