/*
 * Runs the start-up steps in a fixed order: Python and PATH are prepared first, then the AppState
 * is created and registered, and the control server, the tray and the tasks that use the state
 * follow. Only a failed AppState::create ends setup with an error; other failures reported to it
 * are logged and the start goes on. The settings are brought up to date before the backend task
 * starts, because that task reads the backend line from them.
 */
#include "startup/setup.h"

#include "control/server/server.h"
#include "logging/log.h"
#include "platform/env_path/env_path.h"
#include "platform/macos/integration.h"
#include "platform/python_env/env.h"
#include "startup/tasks.h"
#include "startup/update_checker.h"
#include "state/app_state.h"
#include "tray/icon.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::startup";
}

namespace startup {

namespace {

// Brings the login item in line with the setting; neither saves nor touches the tray.
void align_login_item(const framework::AppHandle& app, bool wanted) {
  // The present state is asked first, so a login item that already matches is left alone. When the
  // query fails nothing is changed.
  auto enabled = app.autostart().is_enabled();
  if (!enabled) {
    LOG_WARN("Failed to query autostart state: {}", enabled.error());
    return;
  }
  if (*enabled == wanted) return;
  util::Status changed = wanted ? app.autostart().enable() : app.autostart().disable();
  if (!changed) LOG_WARN("Failed to set autostart to {}: {}", wanted ? "true" : "false", changed.error());
}

}  // namespace

util::Status setup(const framework::AppHandle& app, std::optional<settings::Backend> backend_override,
                   bool no_open_dashboard, const SetupSeams& seams) {
  LOG_INFO("Setting up Korvane Vantor");

  // Needed twice: for the refresh reason here, and for the save once the state exists.
  const bool was_classic = settings::persisted_backend_was_classic(app);
  const auto reason = was_classic ? platform::python_env::RefreshReason::ClassicMigration
                                  : platform::python_env::RefreshReason::Startup;
  auto ensured = seams.ensure_user_python ? seams.ensure_user_python(app, reason)
                                          : platform::python_env::ensure_user_python(app, reason);
  if (!ensured)
    LOG_ERROR("Failed to set up user Python: {}", ensured.error());

  if (auto path = platform::env_path::ensure_homebrew_on_path(); !path)
    LOG_ERROR("Failed to add Homebrew to PATH: {}", path.error());

  platform::cleanup_legacy_macos_app(app);
  platform::macos::init(app);

  auto created = AppState::create(app);
  if (!created) return tl::unexpected(created.error());
  std::shared_ptr<AppState> state = std::move(*created);
  // From here on try_state finds the state; an exit request that comes earlier sees none and has
  // no backend to stop.
  app.manage(state);

  if (seams.spawn_control_server)
    seams.spawn_control_server(app);
  else
    control::server::spawn(app);

  if (was_classic) {
    auto settings = state->settings.read();
    if (auto saved = settings->save(app); !saved) LOG_WARN("Failed to persist backend migration: {}", saved.error());
  }

  bool reinstall = false;
  // The one guard covers comparison, change and save. An override equal to the stored backend
  // leaves reinstall false, so repeating the same flag installs nothing. A failed save still sets
  // it, since the backend task reads the changed value from memory.
  if (backend_override) {
    auto settings = state->settings.write();
    if (settings->backend != *backend_override) {
      LOG_INFO("CLI override: switching backend from {} to {}", settings->backend, *backend_override);
      settings->backend = *backend_override;
      if (auto saved = settings->save(app); !saved)
        LOG_WARN("Failed to save settings after CLI override: {}", saved.error());
      reinstall = true;
    }
  }

  const bool launch_at_startup = state->settings.read()->launch_at_startup;
  align_login_item(app, launch_at_startup);

  const bool tray_ok = seams.create_tray ? seams.create_tray(app, state) : tray::icon::create(app, state);

  // One seam replaces all four starts, so a test that sets it runs none of them.
  if (seams.spawn_tasks) {
    seams.spawn_tasks(app, state, reinstall, tray_ok);
  } else {
    tasks::spawn_daemon_start(app, state, reinstall);
    tasks::spawn_update_checker(app, state, tray_ok);
    tasks::spawn_signal_handlers(app);
    tasks::spawn_update_leftover_cleanup(app);
  }

  {
    // The flag wins over everything else. Without a tray the browser opens even when open_on_start
    // is off: tray_ok false and open_on_start false still open it.
    auto settings = state->settings.read();
    if (no_open_dashboard) {
      LOG_INFO("Browser opening suppressed by --no-open-dashboard flag");
    } else if (!tray_ok || settings->open_on_start) {
      LOG_INFO("Opening backend in browser on startup");
      if (seams.open_dashboard_on_start)
        seams.open_dashboard_on_start(app, state, settings->port);
      else
        tasks::open_dashboard_on_start(app, state, settings->port);
    }
  }
  return {};
}

}  // namespace startup
