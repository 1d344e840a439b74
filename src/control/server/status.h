// What the control channel's `status` and `check_update` requests answer.
//
// Both gather afresh on every call, take no operation guard and never fail: a probe or a
// check that fails becomes a value in the record, and nothing is logged here. The
// settings' read lock is held only while the few values needed are copied, never across
// a probe. The probes (and the three checks) run together, each on a blocking thread,
// and the caller waits until every one has finished; none is cancelled early.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "control/protocol/records.h"
#include "framework/app_handle.h"
#include "settings/enums.h"
#include "state/app_state.h"
#include "util/error.h"

namespace control::server {

// The four live probes of a status.
struct StatusProbes {
  // Whether the backend answers 2xx on http://127.0.0.1:{port}/ from a listener of its
  // process group `group` (the backend's pid, 0 when none runs); false on any failure.
  std::function<bool(std::uint16_t port, std::uint32_t group)> health;
  // The installed core tool's version; none when not installed or on any error. A
  // probe that the application's exit refused gives the version last known instead.
  std::function<std::optional<std::string>(const framework::AppHandle& app)> korvane_version;
  // The installed backend package's version (the plain probe, never the heal); none
  // when not installed or on any error. A probe that the application's exit refused
  // gives the version last known instead, and UNKNOWN_VERSION when none is known.
  std::function<std::optional<std::string>(const framework::AppHandle& app)> vantor_version;
  // The login item's state as the system reports it; `fallback` when it cannot be asked.
  std::function<bool(const framework::AppHandle& app, bool fallback)> launch_at_startup;

  // korvane::daemon::health_check (5 s), the two version detectors (reported_version
  // with the versions the state knows), control::ops::startup::startup_enabled.
  static StatusProbes live();
};

// What a status says for a version that the exit kept it from asking about and that no
// detection has found yet (a backend's none would read as "not installed").
inline constexpr std::string_view UNKNOWN_VERSION = "unknown";

// The version a status reports for a detection: what it found; none on an error; for a
// detection that the application's exit refused (util::Error::Kind::EndedByExit), what
// the last detection found (`known`), else `unknown`.
std::optional<std::string> reported_version(const util::Result<std::optional<std::string>>& detected,
                                            const KnownVersions::Known& known, std::optional<std::string> unknown);

// The three update checks of a check_update.
struct UpdateChecks {
  std::function<protocol::ComponentUpdate(const framework::AppHandle& app)> desktop;
  std::function<protocol::ComponentUpdate(const framework::AppHandle& app, const AppState& state,
                                          settings::ReleaseChannel channel)>
      korvane;
  std::function<protocol::ComponentUpdate(const framework::AppHandle& app, const AppState& state,
                                          settings::Backend backend)>
      vantor;

  // control::update_check::{desktop,korvane,vantor}_update_available.
  static UpdateChecks live();
};

// The text of a check whose blocking task threw or never ran.
inline constexpr std::string_view CHECK_TASK_FAILED = "update check task panicked or was cancelled";

// app_version: the application's version; port, release_channel, backend: the settings;
// backend_healthy, korvane_version, vantor_version, launch_at_startup: the probes (the
// health probe with the backend's pid as its group; the login item falls back to the
// launch_at_startup setting); backend_running (read after
// the probes), config_dir, logs_dir: the backend process manager.
protocol::StatusReply build_status(const framework::AppHandle& app, const AppState& state);
protocol::StatusReply build_status(const framework::AppHandle& app, const AppState& state,
                                   const StatusProbes& probes);

// app, korvane, vantor from the three checks (channel and backend from the settings);
// any_available when at least one of them is available.
protocol::UpdateCheckReply build_update_check(const framework::AppHandle& app, const AppState& state);
protocol::UpdateCheckReply build_update_check(const framework::AppHandle& app, const AppState& state,
                                              const UpdateChecks& checks);

}  // namespace control::server
