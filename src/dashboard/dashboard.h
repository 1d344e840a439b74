// The backend's web dashboard: waiting until it answers, and opening it in the user's
// browser. Neither touches the backend process.
//
// The two use different host names on purpose: probes go to "http://127.0.0.1:{port}/",
// the browser is sent to "http://localhost:{port}".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "framework/app_handle.h"

namespace dashboard {

// "http://localhost:{port}" (no trailing slash): what the browser opens.
std::string dashboard_url(std::uint16_t port);

// The pacing of the readiness wait; tests shorten it.
struct ReadyTimings {
  // The whole of one request.
  std::chrono::milliseconds request_timeout{2000};
  // Between a failed request and the next one.
  std::chrono::milliseconds pause{500};
};

// Polls the backend's root until our backend answers with a 2xx status (INFO "Backend
// is ready", true) or `limit` has passed (WARN "Timeout waiting for backend to be
// ready", false). Our backend is the process group `group` (its pid): an answer from a
// listener outside it does not count (korvane::daemon::listener_is_ours), and once
// nothing of the group is left the wait ends (WARN "Backend exited before it was ready",
// false). The limit is tested only before each request, so the wait can last up to the
// limit plus one request and one pause; a limit of 0 makes no request. When the HTTP
// client cannot be set up: false at once, without a log line. Blocks the calling task.
bool wait_for_dashboard_ready(std::uint16_t port, std::uint32_t group, std::chrono::milliseconds limit,
                              const ReadyTimings& timings = {});
// The same with the limit in whole seconds (every caller passes 60).
bool wait_for_dashboard_ready(std::uint16_t port, std::uint32_t group, std::uint64_t limit_secs);

// Hands dashboard_url(port) to the desktop's opener (detached, never waited for) and
// returns. A failure to start it is only logged: ERROR "Failed to open browser: {error}".
// Any thread, the main one included.
void open_dashboard(const framework::AppHandle& app, std::uint16_t port);

}  // namespace dashboard
