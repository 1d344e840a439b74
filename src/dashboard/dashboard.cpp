/*
 * Waits for the backend through one RootProbe kept for the whole wait, and separately hands the
 * dashboard's address to the desktop. The overload that takes seconds only converts its limit and
 * forwards to the millisecond one, which holds the loop. A round gets a status, looks up the
 * listener's owner only for a 2xx, and otherwise makes sure the process group still lives before
 * it sleeps.
 */
#include "dashboard/dashboard.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "daemon/http_probe.h"
#include "logging/log.h"
#include "platform/proc/facts.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::dashboard";
}

namespace dashboard {

std::string dashboard_url(std::uint16_t port) { return fmt::format("http://localhost:{}", port); }

bool wait_for_dashboard_ready(std::uint16_t port, std::uint32_t group, std::chrono::milliseconds limit,
                              const ReadyTimings& timings) {
  auto probe = korvane::daemon::RootProbe::create(port, timings.request_timeout);
  if (!probe) return false;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  while (elapsed() < limit) {
    auto status = probe->get();
    // The cheap range test comes first: 204 goes on to the ownership check, while 302, 404 or no
    // answer at all means another round.
    if (status && *status >= 200 && *status <= 299 && korvane::daemon::listener_is_ours(port, group)) {
      LOG_INFO("Backend is ready");
      return true;
    }
    // Whatever answers now is not our backend, and never will be.
    if (!platform::proc::group_alive(static_cast<pid_t>(group))) {
      LOG_WARN("Backend exited before it was ready");
      return false;
    }
    std::this_thread::sleep_for(timings.pause);
  }
  LOG_WARN("Timeout waiting for backend to be ready");
  return false;
}

bool wait_for_dashboard_ready(std::uint16_t port, std::uint32_t group, std::uint64_t limit_secs) {
  // Seconds beyond what a millisecond count holds are as good as no limit.
  constexpr std::uint64_t max_secs =
      static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max() / 1000);
  // Clamped before the multiplication so that secs * 1000 cannot overflow the signed count; 60
  // becomes 60000 ms.
  const auto secs = static_cast<std::chrono::milliseconds::rep>(std::min(limit_secs, max_secs));
  return wait_for_dashboard_ready(port, group, std::chrono::milliseconds(secs * 1000));
}

void open_dashboard(const framework::AppHandle& app, std::uint16_t port) {
  if (auto opened = app.shell().open(dashboard_url(port)); !opened)
    LOG_ERROR("Failed to open browser: {}", opened.error());
}

}  // namespace dashboard
