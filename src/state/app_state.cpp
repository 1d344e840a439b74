/*
 * Builds the shared state and keeps the detected versions. create loads the settings and then
 * makes the daemon manager from them; if either step fails, its error is returned and no state
 * exists. The version setters and getters share one mutex, and the getters return copies.
 */
#include "state/app_state.h"

#include "update/install/versions.h"

void KnownVersions::set_korvane(std::optional<std::string> version) {
  std::lock_guard lock(mutex_);
  // The outer optional becomes present even when version is none, which keeps "nothing installed"
  // apart from "not detected yet".
  korvane_ = std::move(version);
}

void KnownVersions::set_vantor(std::optional<std::string> version) {
  std::lock_guard lock(mutex_);
  vantor_ = std::move(version);
}

KnownVersions::Known KnownVersions::korvane() const {
  std::lock_guard lock(mutex_);
  return korvane_;
}

KnownVersions::Known KnownVersions::vantor() const {
  std::lock_guard lock(mutex_);
  return vantor_;
}

util::Result<std::shared_ptr<AppState>> AppState::create(const framework::AppHandle& app) {
  // The start-up's detection, kept as the first known version (no state to record it in
  // exists yet while the settings load).
  KnownVersions::Known korvane;
  auto loaded = settings::Settings::load(app, [&korvane](const framework::AppHandle& handle) {
    auto version = update::install::installed_korvane_version(handle);
    if (version) korvane = *version;
    return version;
  });
  if (!loaded) return tl::unexpected(loaded.error());
  auto manager = korvane::daemon::DaemonManager::create(app, *loaded);
  if (!manager) return tl::unexpected(manager.error());
  auto checker = std::make_shared<update::UpdateChecker>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The settings are moved into the lock here, after the manager has been created from them.
  auto state = std::shared_ptr<AppState>(new AppState{std::move(*manager), std::move(checker), std::move(flag),
                                                      SettingsLock(std::move(*loaded))});
  if (korvane) state->known_versions.set_korvane(std::move(*korvane));
  return state;
}
