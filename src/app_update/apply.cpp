/*
 * Runs a desktop self-update from the first eligibility check to the committed install. The
 * sequence takes its collaborators from an ApplyEnv, which app_env binds to a running application.
 * Parsing the signature, downloading, verifying and staging all come before the backend is
 * stopped, so only a failed commit has a backend to restore. Each failed step ends the sequence
 * with an ApplyOutcome that carries its text. The prompt and the error dialog stand apart from the
 * sequence and share no state with it.
 */
#include "app_update/apply.h"

#include <fmt/format.h>

#include <type_traits>
#include <utility>

#include "dialog/dialog.h"
#include "framework/app_handle.h"
#include "framework/updater/updater.h"
#include "i18n/i18n.h"
#include "logging/log.h"
#include "runtime/runtime.h"
#include "state/app_state.h"
#include "util/text.h"

namespace app_update {

namespace {

constexpr std::string_view LOG_TARGET = "korvane_desktop::app_update";
constexpr std::string_view STEP = "desktop";

// The stop before the install. Returns the backend to restore after a failed install.
std::optional<ApplyEnv::Backend> stop_backend_for_install(const ApplyEnv& env) {
  // An unset callback counts the same as an application without state: there is nothing to stop,
  // and the empty result later tells restore_backend to do nothing.
  std::optional<ApplyEnv::Backend> backend = env.backend ? env.backend() : std::nullopt;
  if (!backend) {
    LOG_WARN("App state unavailable; installing update without stopping backend");
    return std::nullopt;
  }
  LOG_INFO("Stopping Korvane backend before installing desktop update");
  // The backend is returned even when its stop failed, because it may be half stopped and a failed
  // install must still try to start it.
  if (auto st = backend->stop(); !st) LOG_WARN("Error stopping backend before update: {}", st.error());
  return backend;
}

void restore_backend(const std::optional<ApplyEnv::Backend>& backend) {
  if (!backend) return;
  LOG_INFO("Restarting Korvane backend after desktop update");
  if (auto st = backend->start(); !st) LOG_WARN("Failed to restart backend after update: {}", st.error());
}

// A blocking call of the updater on a blocking thread: its value, or the text of its
// failure (or of the task's).
template <class F>
auto on_blocking_thread(F&& call) -> tl::expected<typename std::invoke_result_t<F&>::value_type, std::string> {
  // Waits for the task to end before returning. The callers' lambdas capture local variables by
  // reference and depend on this wait.
  auto joined = runtime::spawn_blocking(std::forward<F>(call)).join();
  if (!joined) return tl::make_unexpected(fmt::format("install task failed: {}", joined.error().message()));
  // Two results are nested here: the outer one says whether the task ran, the inner one whether
  // the updater's call succeeded. Both failures become plain text, so callers handle a single
  // error type.
  if (!*joined) return tl::make_unexpected(fmt::format("{:#}", joined->error()));
  return std::move(**joined);
}

}  // namespace

ApplyEnv app_env(const framework::AppHandle& app) {
  ApplyEnv env;
  env.blocked = [] { return self_update_blocked(); };
  // The handle is captured by value, so the callbacks don't depend on the caller's reference
  // staying alive.
  env.updater = [app]() -> util::Result<std::shared_ptr<const framework::updater::Updater>> {
    auto updater = framework::updater::Updater::from_app(app);
    if (!updater) return util::fail(std::move(updater.error()));
    return std::make_shared<const framework::updater::Updater>(std::move(*updater));
  };
  env.backend = [app]() -> std::optional<ApplyEnv::Backend> {
    std::shared_ptr<AppState> state = app.try_state<AppState>();
    if (!state) return std::nullopt;
    // Both lambdas share ownership of the state, so the daemon that was stopped still exists when
    // it has to be started again.
    return ApplyEnv::Backend{[state] { return state->daemon.stop(); }, [state] { return state->daemon.start(); }};
  };
  return env;
}

ApplyOutcome apply_update_noninteractive(const framework::AppHandle& app, UpdateRecord update,
                                         const Progress& progress) {
  return apply_update_noninteractive(app_env(app), std::move(update), progress);
}

ApplyOutcome apply_update_noninteractive(const ApplyEnv& env, UpdateRecord update, const Progress& progress) {
  const std::string version = update.version;
  if (auto tool = env.blocked ? env.blocked() : std::nullopt) return {ApplyOutcome::Blocked{*tool}};

  // A failure to build the updater is not reported yet: without an updater the refusal check is
  // skipped, and the error is returned only after the download step has been announced.
  auto updater = env.updater();
  if (updater) {
    auto refused = env.refused ? env.refused(**updater) : self_update_refused(**updater);
    if (refused) {
      LOG_INFO("Not installing desktop update {}: {}", version, *refused);
      return {ApplyOutcome::Refused{std::move(*refused)}};
    }
  }

  progress(STEP, fmt::format("downloading desktop update {}", version));
  if (!updater) return {ApplyOutcome::Failed{fmt::format("download failed: {:#}", updater.error())}};
  // A signature that cannot verify is known before anything is downloaded.
  auto signature = (*updater)->parse_signature(update.signature);
  if (!signature) return {ApplyOutcome::Failed{fmt::format("download failed: {:#}", signature.error())}};
  auto bytes = download_update_bytes(update, env.download);
  if (!bytes) return {ApplyOutcome::Failed{fmt::format("download failed: {:#}", bytes.error())}};
  // Only what verified is installed: the verified archive owns the downloaded bytes.
  auto verified = (*updater)->verify_archive(std::move(*bytes), *signature);
  if (!verified) return {ApplyOutcome::Failed{fmt::format("download failed: {:#}", verified.error())}};

  // Unpacked and checked beside the installation while the backend still runs.
  const framework::updater::Updater& u = **updater;
  auto staged = on_blocking_thread([&u, &verified] { return u.stage(*verified); });
  if (!staged) {
    LOG_ERROR("Desktop update install failed: {}", staged.error());
    return {ApplyOutcome::Failed{fmt::format("install failed: {}", staged.error())}};
  }

  progress(STEP, "stopping the dashboard");
  auto backend = stop_backend_for_install(env);

  progress(STEP, fmt::format("installing desktop update {}", version));
  LOG_INFO("Installing desktop update\u2026");
  // The commit yields only a status, but on_blocking_thread needs a result with a value to move
  // out, so success is wrapped as true.
  auto committed = on_blocking_thread([&u, &staged]() -> util::Result<bool> {
    if (auto st = u.commit(*staged); !st) return util::fail(std::move(st.error()));
    return true;
  });
  if (committed) {
    LOG_INFO("Desktop update {} installed", version);
    return {ApplyOutcome::Installed{}};
  }
  LOG_ERROR("Desktop update install failed: {}", committed.error());
  // Only this path starts the backend again; after a successful commit it stays stopped for the
  // caller's relaunch.
  restore_backend(backend);
  return {ApplyOutcome::Failed{fmt::format("install failed: {}", committed.error())}};
}

std::string format_update_prompt(std::string_view current, std::string_view new_version, std::string_view notes) {
  std::string_view trimmed = util::trim(notes);
  if (trimmed.empty()) return i18n::t_with("app_update.prompt", {{"new", new_version}, {"current", current}});
  // Cut after PROMPT_NOTES_LIMIT code points: at the lead byte of the next one.
  std::size_t chars = 0;
  std::size_t cut = trimmed.size();
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte
    // letter counts once and is never split. With 801 ASCII characters the loop stops at i = 800
    // and cuts there; with exactly 800 it runs out, cut keeps the full size and no ellipsis is
    // added.
    if ((static_cast<unsigned char>(trimmed[i]) & 0xC0) == 0x80) continue;
    if (chars == PROMPT_NOTES_LIMIT) {
      cut = i;
      break;
    }
    ++chars;
  }
  std::string shown(trimmed.substr(0, cut));
  if (cut < trimmed.size()) shown += "\n\u2026";
  return i18n::t_with("app_update.prompt_with_notes", {{"new", new_version}, {"current", current}, {"notes", shown}});
}

void show_error(const framework::AppHandle& app, std::string message) {
  dialog::notice(app, i18n::t("update.check_failed_title"), std::move(message), dialog::Kind::Error);
}

}  // namespace app_update
