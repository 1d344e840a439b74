#include "startup/tasks.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

#include "control/ops/guard.h"
#include "dashboard/dashboard.h"
#include "framework/updater/install.h"
#include "git_check/git_check.h"
#include "logging/log.h"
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

void open_dashboard_on_start(const framework::AppHandle& app, std::uint16_t port, std::chrono::milliseconds limit) {
  app.spawn("open-dashboard", [app, port, limit](std::stop_token) {
    (void)dashboard::wait_for_dashboard_ready(port, limit);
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
    // Both signals are blocked in every thread since the start of the run, so they stay
    // pending until taken here. A short wait keeps the watcher cancellable.
    const timespec tick{0, 200'000'000};
    while (!stop.stop_requested()) {
      const int sig = ::sigtimedwait(&set, nullptr, &tick);
      if (sig < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        LOG_ERROR("Failed to set up {} handler", "SIGINT");
        return;
      }
      LOG_INFO("Received {}, shutting down...", sig == SIGINT ? "SIGINT" : "SIGTERM");
      app.exit(0);
      return;
    }
  });
}

}  // namespace startup::tasks
