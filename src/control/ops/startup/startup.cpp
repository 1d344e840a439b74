/*
 * Changes and queries launch at login, treating the login item's own answer as the truth and the
 * requested or given value as the fallback. A change saves the setting first, then runs the
 * service calls on a blocking task, waits for it and updates the tray pair from the answer. The
 * public functions only pass the real service calls to the versions in `detail`, which accept
 * replacements.
 */
#include "control/ops/startup/startup.h"

#include "control/ops/sequences.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "tray/items.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::control::ops::startup";
}

namespace control::ops::startup {

std::mutex STARTUP_TOGGLE;

namespace detail {

LoginItemCalls LoginItemCalls::framework_service() {
  return LoginItemCalls{
      [](const framework::AppHandle& app) { return app.autostart().enable(); },
      [](const framework::AppHandle& app) { return app.autostart().disable(); },
      [](const framework::AppHandle& app) { return app.autostart().is_enabled(); },
  };
}

bool set_launch_at_startup(const framework::AppHandle& app, AppState& state, bool enabled,
                           const LoginItemCalls& calls) {
  // Held until the tray items are refreshed, so of two overlapping changes the later one sets the
  // setting, the login item and the labels last.
  std::lock_guard toggle(STARTUP_TOGGLE);

  set_and_save(app, state, [enabled](settings::Settings& s) {
    if (s.launch_at_startup == enabled) return false;
    s.launch_at_startup = enabled;
    return true;
  });

  // The lambda copies what it uses, so the task does not depend on this stack frame.
  auto task = runtime::spawn_blocking([app, enabled, calls] {
    const util::Status changed = enabled ? calls.enable(app) : calls.disable(app);
    if (!changed) LOG_ERROR("Failed to {} autostart: {}", enabled ? "enable" : "disable", changed.error());
    // Asked even when the change failed. If enabling fails and the item reports false, the result
    // is false although the saved setting is true.
    auto state_now = calls.is_enabled(app);
    return state_now ? *state_now : enabled;
  });
  auto joined = task.join();
  // Covers a task that failed as a whole; a failed query was already replaced inside the task.
  const bool result = joined ? *joined : enabled;

  tray::STARTUP_ENABLE_ITEM.refresh(result);
  tray::STARTUP_DISABLE_ITEM.refresh(!result);
  return result;
}

bool startup_enabled(const framework::AppHandle& app, bool fallback, const LoginItemCalls& calls) {
  auto task = runtime::spawn_blocking([app, fallback, calls] {
    auto state_now = calls.is_enabled(app);
    return state_now ? *state_now : fallback;
  });
  auto joined = task.join();
  return joined ? *joined : fallback;
}

}  // namespace detail

bool set_launch_at_startup(const framework::AppHandle& app, AppState& state, bool enabled) {
  return detail::set_launch_at_startup(app, state, enabled, detail::LoginItemCalls::framework_service());
}

bool startup_enabled(const framework::AppHandle& app, bool fallback) {
  return detail::startup_enabled(app, fallback, detail::LoginItemCalls::framework_service());
}

}  // namespace control::ops::startup
