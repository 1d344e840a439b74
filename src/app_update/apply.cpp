#include "app_update/apply.h"

#include <fmt/format.h>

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
  std::optional<ApplyEnv::Backend> backend = env.backend ? env.backend() : std::nullopt;
  if (!backend) {
    LOG_WARN("App state unavailable; installing update without stopping backend");
    return std::nullopt;
  }
  LOG_INFO("Stopping Korvane backend before installing desktop update");
  if (auto st = backend->stop(); !st) LOG_WARN("Error stopping backend before update: {}", st.error());
  return backend;
}

void restore_backend(const std::optional<ApplyEnv::Backend>& backend) {
  if (!backend) return;
  LOG_INFO("Restarting Korvane backend after desktop update");
  if (auto st = backend->start(); !st) LOG_WARN("Failed to restart backend after update: {}", st.error());
}

// The install of verified bytes on a blocking thread: none on success, else the text.
std::optional<std::string> install_update_bytes(const framework::updater::Updater& updater,
                                                const framework::updater::VerifiedArchive& archive) {
  LOG_INFO("Installing desktop update\u2026");
  auto joined = runtime::spawn_blocking([&updater, &archive] { return updater.install(archive); }).join();
  if (!joined) return fmt::format("install task failed: {}", joined.error().message());
  if (!*joined) return fmt::format("{:#}", joined->error());
  return std::nullopt;
}

}  // namespace

ApplyEnv app_env(const framework::AppHandle& app) {
  ApplyEnv env;
  env.blocked = [] { return self_update_blocked(); };
  env.updater = [app]() -> util::Result<std::shared_ptr<const framework::updater::Updater>> {
    auto updater = framework::updater::Updater::from_app(app);
    if (!updater) return util::fail(std::move(updater.error()));
    return std::make_shared<const framework::updater::Updater>(std::move(*updater));
  };
  env.backend = [app]() -> std::optional<ApplyEnv::Backend> {
    std::shared_ptr<AppState> state = app.try_state<AppState>();
    if (!state) return std::nullopt;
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

  progress(STEP, fmt::format("downloading desktop update {}", version));
  auto updater = env.updater();
  if (!updater) return {ApplyOutcome::Failed{fmt::format("download failed: {:#}", updater.error())}};
  auto bytes = download_update_bytes(update, env.download);
  if (!bytes) return {ApplyOutcome::Failed{fmt::format("download failed: {:#}", bytes.error())}};
  // Only what verified is installed: the verified archive owns the downloaded bytes.
  auto verified = (*updater)->verify_archive(std::move(*bytes), update.signature);
  if (!verified) return {ApplyOutcome::Failed{fmt::format("download failed: {:#}", verified.error())}};

  progress(STEP, "stopping the dashboard");
  auto backend = stop_backend_for_install(env);

  progress(STEP, fmt::format("installing desktop update {}", version));
  auto failure = install_update_bytes(**updater, *verified);
  if (!failure) {
    LOG_INFO("Desktop update {} installed", version);
    return {ApplyOutcome::Installed{}};
  }
  LOG_ERROR("Desktop update install failed: {}", *failure);
  restore_backend(backend);
  return {ApplyOutcome::Failed{fmt::format("install failed: {}", *failure)}};
}

std::string format_update_prompt(std::string_view current, std::string_view new_version, std::string_view notes) {
  std::string_view trimmed = util::trim(notes);
  if (trimmed.empty()) return i18n::t_with("app_update.prompt", {{"new", new_version}, {"current", current}});
  // Cut after PROMPT_NOTES_LIMIT code points: at the lead byte of the next one.
  std::size_t chars = 0;
  std::size_t cut = trimmed.size();
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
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
