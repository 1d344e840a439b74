#include "state/app_state.h"

#include "update/install/versions.h"

util::Result<std::shared_ptr<AppState>> AppState::create(const framework::AppHandle& app) {
  auto loaded = settings::Settings::load(app, update::install::installed_korvane_version);
  if (!loaded) return tl::unexpected(loaded.error());
  auto manager = korvane::daemon::DaemonManager::create(app, *loaded);
  if (!manager) return tl::unexpected(manager.error());
  auto checker = std::make_shared<update::UpdateChecker>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  return std::shared_ptr<AppState>(new AppState{std::move(*manager), std::move(checker), std::move(flag),
                                                SettingsLock(std::move(*loaded))});
}
