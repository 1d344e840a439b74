// The setup hook: run once, on the main thread, when the event loop is ready.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "framework/app_handle.h"
#include "platform/python_env/env.h"
#include "settings/settings.h"
#include "state/app_state.h"
#include "util/error.h"

namespace startup {

// The steps of setup that reach outside the process or start tasks; tests replace them.
// An empty function is the real step.
struct SetupSeams {
  // platform::python_env::ensure_user_python
  std::function<util::Status(const framework::AppHandle&, platform::python_env::RefreshReason)> ensure_user_python;
  // control::server::spawn
  std::function<void(const framework::AppHandle&)> spawn_control_server;
  // tray::icon::create: whether the tray exists
  std::function<bool(const framework::AppHandle&, const std::shared_ptr<AppState>&)> create_tray;
  // The long-running tasks, in this order: the start-up backend task (with the reinstall
  // flag), the background update checker (with tray_ok), the signal watcher.
  std::function<void(const framework::AppHandle&, const std::shared_ptr<AppState>&, bool reinstall, bool tray_ok)>
      spawn_tasks;
  // startup::tasks::open_dashboard_on_start
  std::function<void(const framework::AppHandle&, const std::shared_ptr<AppState>&, std::uint16_t port)>
      open_dashboard_on_start;
};

// Prepares the environment, creates and registers the application state, and starts the
// tray and the long-running tasks. `backend_override` comes from --use-vantor /
// --vantor-channel, `no_open_dashboard` from --no-open-dashboard. An error is fatal.
util::Status setup(const framework::AppHandle& app, std::optional<settings::Backend> backend_override,
                   bool no_open_dashboard, const SetupSeams& seams = {});

}  // namespace startup
