// The long-running tasks that setup starts: the backend's start-up, the initial dashboard
// and the signal watcher.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "framework/app_handle.h"
#include "state/app_state.h"

namespace startup::tasks {

// Brings the backend up under the operation guard: checks (and, within the budget,
// repairs) the private Python tree, reinstalls the backend package when a command-line
// override just changed the backend line, starts the backend; after the guard is
// released and only when the start succeeded, runs the two Git checks.
void spawn_daemon_start(const framework::AppHandle& app, std::shared_ptr<AppState> state, bool reinstall);
// The task body, for tests.
void daemon_start(const framework::AppHandle& app, const std::shared_ptr<AppState>& state, bool reinstall,
                  std::stop_token stop);

// How often the initial dashboard looks whether the backend has been started.
inline constexpr std::chrono::milliseconds START_POLL{100};

// Waits (up to `limit` in all) until our backend runs and the dashboard on `port`
// answers, then opens it either way; opens nothing when the backend's start found the
// port taken by another program (INFO "Not opening the dashboard: port {} is in use by
// another program").
void open_dashboard_on_start(const framework::AppHandle& app, std::shared_ptr<AppState> state, std::uint16_t port,
                             std::chrono::milliseconds limit = std::chrono::seconds(60));

// SIGINT, SIGTERM or SIGHUP (whichever comes first; all three are blocked in every
// thread by the application's start) becomes an orderly exit with status 0, after INFO
// "Received {SIGINT|SIGTERM|SIGHUP}, shutting down...". Handles one signal.
void spawn_signal_handlers(const framework::AppHandle& app);

// Removes what interrupted desktop updates left beside the installation (staging and
// previous-version directories of processes no longer alive, and of this process's image
// before the relaunch): named at once, removed on a task of its own.
void spawn_update_leftover_cleanup(const framework::AppHandle& app);

}  // namespace startup::tasks
