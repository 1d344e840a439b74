// The small world of the install and version tests: a temporary HOME (so the data
// directory, the Python parent directory and the user tree lie under it), the resources
// directory the test names, a scrubbed environment, and an application handle on a
// headless backend.
#pragma once

#include <filesystem>
#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "framework/app_handle.h"
#include "framework/fixture.h"
#include "platform/python_env/env.h"
#include "settings/settings.h"
#include "state/app_state.h"
#include "support/test_support.h"
#include "support/test_world.h"

namespace installtest {

class AppWorld {
 public:
  explicit AppWorld(const std::filesystem::path& resources, const std::map<std::string, std::string>& env = {})
      : resources_env_(framework::RESOURCE_DIR_ENV, resources.string()), scrubbed_(env) {}

  // <HOME>/.local/share/io.korvane.desktop: the data and Python parent directory.
  std::filesystem::path parent() const { return home_.path() / ".local/share/io.korvane.desktop"; }
  std::filesystem::path user_tree() const { return parent() / "python"; }
  std::filesystem::path user_python() const { return testworld::tree_python(user_tree()); }

  // Makes a copy of `from` the current user tree (version marker included), so nothing
  // re-copies it unless asked to repair.
  void install_user_tree(const std::filesystem::path& from) const {
    std::filesystem::create_directories(parent());
    testworld::copy_tree(from, user_tree());
    testsupport::write_file(user_tree() / platform::python_env::VERSION_MARKER,
                            std::string(platform::python_env::APP_VERSION));
  }

  std::shared_ptr<framework::HeadlessBackend> backend = fwtest::headless();
  framework::AppHandle app = fwtest::handle_with(backend);

 private:
  testsupport::TempDir home_{"kvin"};
  testsupport::ScopedEnv home_env_{"HOME", home_.path().string()};
  testsupport::ScopedEnv xdg_env_{"XDG_DATA_HOME", std::nullopt};
  testsupport::ScopedEnv resources_env_;
  testworld::ScrubbedProcessEnv scrubbed_;
};

// An application state with default settings, the given checker and a free guard flag
// (what setup registers, without loading the settings file). Its backend manager holds a
// handle of its own: one of `app` would make a cycle once the state is registered with
// `app` (harmless in the program, which never ends the application, but a leak here).
inline std::shared_ptr<AppState> make_state(std::shared_ptr<update::UpdateChecker> checker) {
  settings::Settings defaults;
  auto daemon = korvane::daemon::DaemonManager::create(framework::AppHandle::create(fwtest::context()), defaults);
  if (!daemon) throw std::runtime_error(daemon.error().chain());
  return std::shared_ptr<AppState>(new AppState{std::move(*daemon), std::move(checker),
                                                std::make_shared<std::atomic<bool>>(false), SettingsLock(defaults)});
}

}  // namespace installtest
