/*
 * Builds the replies to status and update-check requests by running probes that may block as
 * separate tasks. Each builder copies the settings it needs, starts one task per answer and joins
 * them all before returning, so the probes can overlap instead of queueing. The probes arrive as a
 * table of callables: the shorter overloads pass the live table, the longer ones take the
 * caller's. A task that fails costs only its own field, which gets a fallback.
 */
#include "control/server/status.h"

#include <utility>

#include "control/ops/startup/startup.h"
#include "control/update_check/desktop.h"
#include "control/update_check/update_check.h"
#include "daemon/daemon_manager.h"
#include "platform/process/live_groups.h"
#include "runtime/runtime.h"
#include "update/install/versions.h"

namespace control::server {

namespace {

// The detector's version as a status reports it, with what the state knows.
std::optional<std::string> detected_for_status(const framework::AppHandle& app, const update_check::Detector& detector,
                                               KnownVersions::Known (KnownVersions::*known)() const,
                                               std::optional<std::string> unknown) {
  // The remembered version is looked up only after detection has failed. Without an `AppState`,
  // `last` stays empty and `reported_version` falls through to `unknown`.
  auto detected = detector(app);
  KnownVersions::Known last;
  if (!detected) {
    if (auto state = app.try_state<AppState>()) last = (state->known_versions.*known)();
  }
  return reported_version(detected, last, std::move(unknown));
}

// Waits for a blocking task; `fallback` when it threw or never ran.
template <class R>
R join_or(runtime::BlockingHandle<R>& handle, R fallback) {
  auto joined = handle.join();
  if (!joined) return fallback;
  return std::move(*joined);
}

// Sets only the error; every other field keeps its default.
protocol::ComponentUpdate failed_check() {
  protocol::ComponentUpdate status;
  status.error = std::string(CHECK_TASK_FAILED);
  return status;
}

}  // namespace

// A successful detection is final even when it found nothing, so a remembered version never hides
// an absent one. After a failure, only one that `ended_by_exit` recognises may use `known`, then
// `unknown`; other failures report none. With "1.2" remembered, a recognised failure gives "1.2"
// and any other gives none.
std::optional<std::string> reported_version(const util::Result<std::optional<std::string>>& detected,
                                            const KnownVersions::Known& known, std::optional<std::string> unknown) {
  if (detected) return *detected;
  if (!platform::process::live_groups::ended_by_exit(detected.error())) return std::nullopt;
  if (known) return *known;
  return unknown;
}

StatusProbes StatusProbes::live() {
  StatusProbes probes;
  probes.health = [](std::uint16_t port, std::uint32_t group) {
    // A check that fails and one that answers no both read as unhealthy.
    auto healthy = korvane::daemon::health_check(port, group);
    return healthy && *healthy;
  };
  // The core tool's none reads as "unknown" already; the backend's reads as "not
  // installed", which a refused probe must never say.
  probes.korvane_version = [](const framework::AppHandle& app) {
    return detected_for_status(app, update::install::installed_korvane_version, &KnownVersions::korvane,
                               std::nullopt);
  };
  probes.vantor_version = [](const framework::AppHandle& app) {
    return detected_for_status(app, update::install::get_installed_vantor_version, &KnownVersions::vantor,
                               std::string(UNKNOWN_VERSION));
  };
  probes.launch_at_startup = [](const framework::AppHandle& app, bool fallback) {
    return ops::startup::startup_enabled(app, fallback);
  };
  return probes;
}

UpdateChecks UpdateChecks::live() {
  UpdateChecks checks;
  checks.desktop = [](const framework::AppHandle& app) { return update_check::desktop_update_available(app); };
  checks.korvane = [](const framework::AppHandle& app, const AppState& state, settings::ReleaseChannel channel) {
    return update_check::korvane_update_available(app, state, channel);
  };
  checks.vantor = [](const framework::AppHandle& app, const AppState& state, settings::Backend backend) {
    return update_check::vantor_update_available(app, state, backend);
  };
  return checks;
}

protocol::StatusReply build_status(const framework::AppHandle& app, const AppState& state) {
  return build_status(app, state, StatusProbes::live());
}

protocol::StatusReply build_status(const framework::AppHandle& app, const AppState& state,
                                   const StatusProbes& probes) {
  protocol::StatusReply status;
  {
    // One read supplies all four values, and the scope ends it before the tasks start, so it is
    // not held through the joins.
    auto settings = state.settings.read();
    status.port = settings->port;
    status.launch_at_startup = settings->launch_at_startup;
    status.backend = settings->backend;
    status.release_channel = settings->release_channel;
  }
  // Copies for the tasks, which therefore never touch `status` while this thread fills it in.
  const std::uint16_t port = status.port;
  const bool fallback = status.launch_at_startup;
  // Only our backend's answer counts: the listener must belong to its process group.
  const std::uint32_t group = state.daemon.pid();

  // The handles are joined before this frame ends, so the tasks may borrow `probes`.
  auto health = runtime::spawn_blocking([&probes, port, group] { return probes.health(port, group); });
  auto korvane = runtime::spawn_blocking([&probes, app] { return probes.korvane_version(app); });
  auto vantor = runtime::spawn_blocking([&probes, app] { return probes.vantor_version(app); });
  auto login = runtime::spawn_blocking([&probes, app, fallback] { return probes.launch_at_startup(app, fallback); });

  status.backend_healthy = join_or(health, false);
  status.korvane_version = join_or(korvane, std::optional<std::string>());
  status.vantor_version = join_or(vantor, std::optional<std::string>());
  // Replaces the settings value with the probed one. If the setting is true, a probe returning
  // false reports false, while a probe that throws leaves true.
  status.launch_at_startup = join_or(login, fallback);

  status.app_version = app.version();
  // Asked after the joins, whereas the health probe used the pid taken before them, so the two
  // fields describe different moments.
  status.backend_running = state.daemon.is_running();
  status.config_dir = state.daemon.config_dir();
  status.logs_dir = state.daemon.logs_dir();
  return status;
}

protocol::UpdateCheckReply build_update_check(const framework::AppHandle& app, const AppState& state) {
  return build_update_check(app, state, UpdateChecks::live());
}

protocol::UpdateCheckReply build_update_check(const framework::AppHandle& app, const AppState& state,
                                              const UpdateChecks& checks) {
  settings::ReleaseChannel channel;
  settings::Backend backend;
  {
    auto settings = state.settings.read();
    channel = settings->release_channel;
    backend = settings->backend;
  }

  auto desktop = runtime::spawn_blocking([&checks, app] { return checks.desktop(app); });
  // Borrows `state` as well as `checks`, so these tasks must be joined before the function
  // returns; `app` and the setting are copied.
  auto korvane = runtime::spawn_blocking([&checks, &state, app, channel] { return checks.korvane(app, state, channel); });
  auto vantor = runtime::spawn_blocking([&checks, &state, app, backend] { return checks.vantor(app, state, backend); });

  protocol::UpdateCheckReply reply;
  reply.app = join_or(desktop, failed_check());
  reply.korvane = join_or(korvane, failed_check());
  reply.vantor = join_or(vantor, failed_check());
  // Needs all three results. If the desktop check throws while korvane has an update, this is
  // still true and `reply.app` carries the error.
  reply.any_available = reply.app.available || reply.korvane.available || reply.vantor.available;
  return reply;
}

}  // namespace control::server
