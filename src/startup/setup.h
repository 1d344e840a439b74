// The setup hook: run once, on the main thread, when the event loop is ready.
#pragma once

#include <optional>

#include "framework/app_handle.h"
#include "settings/settings.h"
#include "util/error.h"

namespace startup {

// Prepares the environment, creates and registers the application state, and starts the
// tray and the long-running tasks. `backend_override` comes from --use-vantor /
// --vantor-channel, `no_open_dashboard` from --no-open-dashboard. An error is fatal.
util::Status setup(const framework::AppHandle& app, std::optional<settings::Backend> backend_override,
                   bool no_open_dashboard);

}  // namespace startup
