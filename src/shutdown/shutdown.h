// How the application ends and what reaches it from outside while it runs: the
// run-event handler and the single-instance callback. The namespace is
// korvane::shutdown: a top-level `shutdown` would clash with shutdown(2).
#pragma once

#include <string>
#include <vector>

#include "framework/app.h"

namespace korvane::shutdown {

// The run-event handler: called on the main thread for every run event.
void on_run_event(const framework::AppHandle& app, framework::RunEvent& event);

// The single-instance callback: a second start handed over its arguments and working
// directory. Runs on a task of the single-instance listener.
void on_second_instance(const framework::AppHandle& app, std::vector<std::string> args, std::string cwd);

}  // namespace korvane::shutdown
