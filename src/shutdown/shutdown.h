// How the application ends and what reaches it from outside while it runs: the
// run-event handler and the single-instance callback. The namespace is
// korvane::shutdown: a top-level `shutdown` would clash with shutdown(2).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "daemon/daemon_manager.h"
#include "framework/app.h"
#include "platform/process/live_groups.h"

namespace korvane::shutdown {

// The run-event handler: called on the main thread for every run event. On an exit
// request: SIGTERM to the backend's group (terminate_blocking) and, before anything
// else, no backend start from now on (DaemonManager::refuse_starts); when the backend
// is marked running or is being started, or a pip or probe child is still running, the
// exit is put off and one task stops them (the children first, then it waits for the
// start under way, then the backend gets the graceful stop) and asks for the exit
// again. Every exit request while that task runs is put off too; once it has finished,
// the exit goes ahead, also when the backend did not stop. On the exit: the control
// socket file is removed.
void on_run_event(const framework::AppHandle& app, framework::RunEvent& event);

// The same exit for an end that the event loop can no longer take (the display is
// gone): the exit is marked as begun (no later start hands over to this instance any
// more), the exit request's work and the stop run on the calling thread, which this
// blocks for up to longest_exit (less its end margin), or waits for the stop task of an
// earlier exit request; then the control socket file is removed and the exit
// hooks run (the single-instance socket). The caller ends the process afterwards.
void exit_without_loop(const framework::AppHandle& app);

// What the end of a process takes after its stop (the loop's last turn, the exit hooks,
// the log flush), and the later start's look at the lock.
inline constexpr std::chrono::milliseconds EXIT_END_MARGIN{5000};

// The longest an exit takes from its first request to the end of the process, with the
// backend's limits `timings`. The exit's stop runs these one after the other:
//   - the pip and probe children's wait (`children_wait`, live_groups::STOP_WAIT);
//   - whatever holds the backend's slot when the exit comes, which the stop waits for
//     (settle_start): a restart's or a switch's stop of the backend, or a start still
//     stopping a backend an earlier run left behind; each waits at most the stop limit;
//   - its own stop of the backend: the stop limit again;
//   - `end_margin` (EXIT_END_MARGIN).
// 3 s + 30 s + 30 s + 5 s = 68 s with the application's limits. A later start waits that
// long for an exiting instance to end (SingleInstanceOptions::exit_wait).
std::chrono::milliseconds longest_exit(
    const daemon::Timings& timings = {},
    std::chrono::milliseconds children_wait = platform::process::live_groups::STOP_WAIT,
    std::chrono::milliseconds end_margin = EXIT_END_MARGIN);

// The single-instance callback: a second start handed over its arguments and working
// directory. Runs on a task of the single-instance listener.
void on_second_instance(const framework::AppHandle& app, std::vector<std::string> args, std::string cwd);

}  // namespace korvane::shutdown
