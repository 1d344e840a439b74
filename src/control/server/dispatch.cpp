/*
 * Runs one decoded request against the application and words the outcome as a reply. dispatch
 * checks for a begun exit, fetches the state, takes the update guard where the request needs it
 * and lets run_request choose the branch by request type. The application is reached through the
 * function tables DispatchHost and DispatchOps, which app_host and app_ops fill from the app
 * handle. The guard's path matters most: it either leaves in the result and is dropped after the
 * reply is queued, or moves to keep_guard and stays held. Standard exceptions on the way become a
 * failed reply.
 */
#include "control/server/dispatch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "control/ops/startup/startup.h"
#include "control/ops/switch/switch.h"
#include "control/server/status.h"
#include "dashboard/dashboard.h"
#include "logging/log.h"

namespace control::server {

namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::control::server::dispatch";

using protocol::Reply;
using protocol::Request;

// "did not become ready within 60s; check the logs"
std::string not_ready_text() { return fmt::format("did not become ready within {}s; check the logs", READY_WAIT_SECS); }

// "stable" / "beta" for the two backend lines.
std::string_view backend_word(settings::Backend backend) {
  // Every value other than VantorBeta reads as "stable".
  return backend == settings::Backend::VantorBeta ? "beta" : "stable";
}

std::string_view channel_word(settings::ReleaseChannel channel) { return settings::json_name(channel); }

Reply busy() { return Reply(Reply::Err{std::string(BUSY_MESSAGE), protocol::ErrCode::Busy}); }

void begin_exit(const DispatchHost& host) {
  // The hook is optional; a host without one simply has no exit to mark.
  if (host.begin_exit) host.begin_exit();
}

// The request types that need the operation guard. A branch of run_request that dereferences
// `guard` must have its type listed here, because for other types the optional is empty. Requests
// that only read, such as status, stay out, so they are answered while an update runs.
bool is_guarded(const Request& request) {
  return std::visit(
      [](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        return std::is_same_v<T, Request::SetBackend> || std::is_same_v<T, Request::SetChannel> ||
               std::is_same_v<T, Request::Update> || std::is_same_v<T, Request::Restart> ||
               std::is_same_v<T, Request::Quit>;
      },
      request.value());
}

Reply restart_reply(const util::Result<bool>& ready) {
  // Three outcomes are kept apart: an error means a step of the restart failed, true means ready,
  // and false means the restart went through but the wait for readiness ran out.
  if (!ready) return Reply::failed(fmt::format("failed to restart the dashboard: {}", ready.error()));
  if (*ready) return Reply::ok("dashboard restarted and ready");
  return Reply::failed(fmt::format("dashboard restarted but {}", not_ready_text()));
}

// The request itself, once the state is known and a guarded request holds `guard`.
DispatchResult run_request(const DispatchHost& host, const DispatchOps& operations, AppState& state,
                           std::optional<ops::UpdateGuard>& guard, const Request& request,
                           const ops::Progress& progress) {
  // Wraps a reply that has no follow-up, so the connection just ends after writing it.
  auto none = [](Reply reply) { return DispatchResult{std::move(reply), std::nullopt}; };
  return std::visit(
      [&](const auto& r) -> DispatchResult {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Request::Open>) {
          // The read access is a temporary that ends with this statement, so the settings are not
          // locked while the dashboard is opened.
          const std::uint16_t port = state.settings.read()->port;
          operations.open_dashboard(port);
          return none(Reply::ok(fmt::format("opening http://localhost:{}", port)));
        } else if constexpr (std::is_same_v<T, Request::GetBackend>) {
          const settings::Backend backend = state.settings.read()->backend;
          return none(Reply::ok(backend_word(backend)));
        } else if constexpr (std::is_same_v<T, Request::SetBackend>) {
          auto outcome = operations.switch_backend(state, *guard, progress, r.backend);
          const std::string_view b = backend_word(r.backend);
          // Both success texts are prepared here and switch_reply picks one. For the beta backend
          // they are "backend is already beta" and "switched to the beta vantor".
          return none(switch_reply(outcome, fmt::format("backend is already {}", b),
                                   fmt::format("switched to the {} vantor", b)));
        } else if constexpr (std::is_same_v<T, Request::GetChannel>) {
          const settings::ReleaseChannel channel = state.settings.read()->release_channel;
          return none(Reply::ok(channel_word(channel)));
        } else if constexpr (std::is_same_v<T, Request::SetChannel>) {
          auto outcome = operations.switch_channel(state, *guard, progress, r.channel);
          const std::string_view c = channel_word(r.channel);
          return none(switch_reply(outcome, fmt::format("release channel is already {}", c),
                                   fmt::format("switched to the {} release channel", c)));
        } else if constexpr (std::is_same_v<T, Request::GetStartup>) {
          const bool setting = state.settings.read()->launch_at_startup;
          // The saved setting serves only as the fallback; the answer comes from the login item
          // when that can be asked.
          return none(Reply::ok(operations.startup_enabled(setting) ? "on" : "off"));
        } else if constexpr (std::is_same_v<T, Request::SetStartup>) {
          const bool now = operations.set_startup(state, r.enable);
          const std::string_view verb = r.enable ? "enable" : "disable";
          // Success is judged by what the system reports afterwards, not by the attempt. The verb
          // gets a "d" for the ok text: "enable" gives "launch at login enabled". If enabling
          // leaves it off, the reply is "tried to enable launch at login, but the OS reports it is
          // disabled".
          if (now == r.enable) return none(Reply::ok(fmt::format("launch at login {}d", verb)));
          return none(Reply::failed(fmt::format("tried to {} launch at login, but the OS reports it is {}", verb,
                                                now ? "enabled" : "disabled")));
        } else if constexpr (std::is_same_v<T, Request::Update>) {
          const ops::full_update::UpdateReport report = operations.update(state, *guard, progress);
          // Two lines "a" and "b" become "a; b"; a single line stays as it is.
          const std::string joined = fmt::format("{}", fmt::join(report.lines, "; "));
          // Tested before `failed`: once the desktop application has been replaced, the reply is
          // ok and the relaunch follows, whatever else the report says.
          if (report.desktop_updated) {
            // Before anything says so: a start from now on waits for the relaunch instead
            // of handing over to this instance.
            begin_exit(host);
            // Queued ahead of the final reply, so the client reads the restart notice first.
            ops::report(progress, "app_restarting", "restarting to finish the desktop update");
            // The relaunch follows the reply; nothing else may start meanwhile.
            host.keep_guard(std::move(*guard));
            // A moved-from optional still counts as holding a value. Without the reset, dispatch
            // would see a guard here and attach the empty remainder to the result.
            guard.reset();
            return DispatchResult{Reply::ok(joined), AfterReply::Relaunch};
          }
          return none(report.failed ? Reply::failed(joined) : Reply::ok(joined));
        } else if constexpr (std::is_same_v<T, Request::CheckUpdate>) {
          return none(Reply(operations.update_check(state)));
        } else if constexpr (std::is_same_v<T, Request::Restart>) {
          return none(restart_reply(operations.restart(state, *guard, progress)));
        } else if constexpr (std::is_same_v<T, Request::Quit>) {
          // Kept past the reply so that no update or switch can start between "quitting" and the
          // actual end of the process.
          host.keep_guard(std::move(*guard));
          guard.reset();
          // Before the reply is written: whoever reads "quitting" and then starts the app
          // finds this instance exiting, never one that takes the start and then ends.
          begin_exit(host);
          return DispatchResult{Reply::ok("quitting"), AfterReply::Quit};
        } else {
          // Stops the build when a request type is added without a branch of its own, instead of
          // letting it fall through to status.
          static_assert(std::is_same_v<T, Request::Status>);
          return none(Reply(operations.status(state)));
        }
      },
      request.value());
}

}  // namespace

void keep_guard_for_process_life(ops::UpdateGuard guard) {
  // Never destroyed: a guard kept here is never released, not even by static
  // destruction at exit.
  static auto* mu = new std::mutex;
  static auto* kept = new std::vector<ops::UpdateGuard>;
  // Connections may hand over guards from different threads, so the vector grows under the lock.
  std::lock_guard lock(*mu);
  kept->push_back(std::move(guard));
}

DispatchHost app_host(const framework::AppHandle& app) {
  DispatchHost host;
  // The state is looked up on each call and not captured once. A host built while the app is
  // starting therefore finds the state as soon as it is registered.
  host.state = [app] { return app.try_state<AppState>(); };
  host.keep_guard = [](ops::UpdateGuard guard) { keep_guard_for_process_life(std::move(guard)); };
  // Reads the mark that begin_exit below sets, so an open request arriving after a quit has been
  // dispatched is refused.
  host.exiting = [app] { return app.exit_begun(); };
  host.begin_exit = [app] { app.mark_exit_begun(); };
  return host;
}

// Adapts the operations to the table's signatures. Each lambda that needs the application holds
// its own copy of the handle, so the table does not depend on the caller's reference staying
// alive.
DispatchOps app_ops(const framework::AppHandle& app) {
  DispatchOps o;
  o.open_dashboard = [app](std::uint16_t port) { dashboard::open_dashboard(app, port); };
  o.switch_backend = [app](AppState& state, const ops::UpdateGuard& guard, const ops::Progress& progress,
                           settings::Backend target) {
    return ops::switch_::switch_backend(app, state, guard, progress, target);
  };
  o.switch_channel = [app](AppState& state, const ops::UpdateGuard& guard, const ops::Progress& progress,
                           settings::ReleaseChannel target) {
    return ops::switch_::switch_release_channel(app, state, guard, progress, target);
  };
  o.restart = [](AppState& state, const ops::UpdateGuard& guard, const ops::Progress& progress) {
    // Waiting is what gives the result its meaning: true or false then tells whether the dashboard
    // became ready.
    return ops::switch_::restart_daemon(state, guard, progress, /*wait=*/true);
  };
  o.update = [app](AppState& state, const ops::UpdateGuard& guard, const ops::Progress& progress) {
    return ops::full_update::run_full_update(app, state, guard, progress);
  };
  o.set_startup = [app](AppState& state, bool enable) {
    return ops::startup::set_launch_at_startup(app, state, enable);
  };
  o.startup_enabled = [app](bool fallback) { return ops::startup::startup_enabled(app, fallback); };
  o.status = [app](AppState& state) { return build_status(app, state); };
  o.update_check = [app](AppState& state) { return build_update_check(app, state); };
  return o;
}

// Only words the outcome and runs nothing. The caller's `switched` text also opens the not-ready
// error, so it must read well before a comma: "switched to the beta vantor, but the dashboard did
// not become ready within 60s; check the logs".
Reply switch_reply(const ops::switch_::SwitchOutcome& outcome, std::string_view unchanged,
                   std::string_view switched) {
  using Outcome = ops::switch_::SwitchOutcome;
  return std::visit(
      [&](const auto& o) -> Reply {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, Outcome::Unchanged>) {
          return Reply::ok(unchanged);
        } else if constexpr (std::is_same_v<T, Outcome::Done>) {
          if (o.ready) return Reply::ok(switched);
          return Reply::failed(fmt::format("{}, but the dashboard {}", switched, not_ready_text()));
        } else if constexpr (std::is_same_v<T, Outcome::StopFailed>) {
          return Reply::failed(fmt::format("failed to stop the dashboard: {}", o.error));
        } else if constexpr (std::is_same_v<T, Outcome::InstallFailed>) {
          // The second half tells the user what is running now. An error "disk full" with a
          // successful restart reads "install failed: disk full; the previous version was
          // restarted".
          return Reply::failed(fmt::format("install failed: {}; {}", o.error,
                                           o.restarted ? "the previous version was restarted"
                                                       : "the dashboard could not be restarted"));
        } else {
          // As in run_request, a new kind of outcome fails to compile until it is given its
          // wording.
          static_assert(std::is_same_v<T, Outcome::StartFailed>);
          return Reply::failed(fmt::format("installed, but the dashboard failed to start: {}", o.error));
        }
      },
      outcome.value);
}

DispatchResult dispatch(const DispatchHost& host, const DispatchOps& operations, const Request& request,
                        const ProgressSink& progress) {
  try {
    // An exiting app opens nothing: the dashboard would go with it.
    if (std::holds_alternative<Request::Open>(request.value()) && host.exiting && host.exiting())
      return DispatchResult{Reply(Reply::Err{std::string(EXITING_MESSAGE), protocol::ErrCode::Exiting}),
                            std::nullopt};
    // This shared pointer keeps the state alive for the whole request, since the operations
    // receive it as a plain reference.
    std::shared_ptr<AppState> state = host.state();
    if (!state) return DispatchResult{Reply::failed(STARTING_UP_MESSAGE), std::nullopt};

    // Declared after `state`, so on every way out the guard is destroyed first, while the state
    // whose flag it was taken on still exists.
    std::optional<ops::UpdateGuard> guard;
    if (is_guarded(request)) {
      // One attempt and no waiting: a second client learns at once that it is refused, instead of
      // hanging until a long update ends.
      guard = ops::UpdateGuard::try_acquire(state->update_in_progress);
      if (!guard) return DispatchResult{busy(), std::nullopt};
    }
    // Holds a copy of the sink, and with it a share of the reply queue, for as long as the
    // operation may report.
    const ops::Progress callback = progress;
    DispatchResult result = run_request(host, operations, *state, guard, request, callback);
    // A guard still held here goes once the connection has queued the final reply.
    if (guard) result.held_until_queued = std::make_shared<ops::UpdateGuard>(std::move(*guard));
    return result;
  } catch (const std::exception& e) {
    // Here the try block's locals are already gone, so a guard not handed to keep_guard has been
    // released and a later request can run.
    LOG_ERROR("Control request failed unexpectedly: {}", e.what());
    return DispatchResult{Reply::failed(fmt::format("internal error: {}", e.what())), std::nullopt};
  }
}

// Builds both tables anew for a single request; app_dispatch is the form for repeated use.
DispatchResult dispatch(const framework::AppHandle& app, const Request& request, const ProgressSink& progress) {
  return dispatch(app_host(app), app_ops(app), request, progress);
}

Dispatch app_dispatch(const framework::AppHandle& app) {
  // The tables are built once and stored in the closure, so later requests reuse them and the
  // returned function can outlive the `app` reference.
  return [host = app_host(app), operations = app_ops(app)](const Request& request, const ProgressSink& progress) {
    return dispatch(host, operations, request, progress);
  };
}

}  // namespace control::server
