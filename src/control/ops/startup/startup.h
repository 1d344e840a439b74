// Launch at login: the one operation that changes the choice, and the query that reports
// it. The choice lives in the launch_at_startup setting and in the system's login item
// (the framework's autostart service); a change writes both, and what it reports, and
// what the tray's startup pair shows, is what the login item says afterwards.
//
// Changes are serialised by STARTUP_TOGGLE, not by the operation guard: a change may run
// while a switch or an update holds the guard, and the other way round.
#pragma once

#include <functional>
#include <mutex>

#include "framework/app_handle.h"
#include "state/app_state.h"
#include "util/error.h"

namespace control::ops::startup {

// Held by a change from its first step to its last, across the settings write and the
// login-item calls (never across a dialog or a wait for the main thread).
extern std::mutex STARTUP_TOGGLE;

// Saves `enabled` as launch_at_startup (only when it differs; a failed save is a WARN),
// then on a blocking thread enables or disables the login item, every time (ERROR
// "Failed to {enable|disable} autostart: {error}" on failure, and on), and asks it for its
// state. Re-labels tray::STARTUP_ENABLE_ITEM / tray::STARTUP_DISABLE_ITEM for that state
// and returns it. A failed query, or a blocking task that fails, gives `enabled`. Never
// fails. Blocks the calling task, never the main thread.
bool set_launch_at_startup(const framework::AppHandle& app, AppState& state, bool enabled);

// Whether the login item is enabled, asked on a blocking thread; `fallback` when that
// cannot be learned. Takes no lock, logs nothing.
bool startup_enabled(const framework::AppHandle& app, bool fallback);

namespace detail {

// The three blocking calls of the launch-at-login service, each given the application.
struct LoginItemCalls {
  std::function<util::Status(const framework::AppHandle&)> enable;
  std::function<util::Status(const framework::AppHandle&)> disable;
  std::function<util::Result<bool>(const framework::AppHandle&)> is_enabled;

  // The framework's autostart service (app.autostart()).
  static LoginItemCalls framework_service();
};

bool set_launch_at_startup(const framework::AppHandle& app, AppState& state, bool enabled,
                           const LoginItemCalls& calls);
bool startup_enabled(const framework::AppHandle& app, bool fallback, const LoginItemCalls& calls);

}  // namespace detail
}  // namespace control::ops::startup
