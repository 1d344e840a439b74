// The world of the operation-sequence tests: a temporary HOME whose user Python tree is a
// copy of the test world's resources tree (so `python -m korvane_vantor` serves HTTP) with
// a scripted pip, the local package index, a settings file, an application state and the
// radio items of a headless tray.
//
// The scripted pip (the tree's `pip/__main__.py`) appends every command line to
// <pip dir>/calls and installs nothing. Files in <pip dir> change what it does:
//   fail          exit 1 with a pip-like error on standard error
//   break_python  holds a path that it deletes first (the backend's interpreter, so the
//                 next start fails)
//   sleep         holds a number of seconds it sleeps before it goes on, after writing
//                 its pid into <pip dir>/pid
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/ops/sequences.h"
#include "daemon/daemon_manager.h"
#include "framework/fixture.h"
#include "framework/headless.h"
#include "json/value.h"
#include "platform/python_env/env.h"
#include "settings/settings.h"
#include "state/app_state.h"
#include "support/test_support.h"
#include "support/test_world.h"
#include "tray/items.h"
#include "update/checker.h"

namespace opstest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Args = std::vector<std::string>;

inline constexpr const char* FAKE_PIP = R"PY(
import os, sys
d = os.environ["KV_FAKE_PIP_DIR"]
with open(os.path.join(d, "calls"), "a") as f:
    f.write("\x1f".join(sys.argv[1:]) + "\n")
brk = os.path.join(d, "break_python")
if os.path.exists(brk):
    with open(brk) as f:
        os.unlink(f.read())
slp = os.path.join(d, "sleep")
if os.path.exists(slp):
    import time
    with open(os.path.join(d, "pid"), "w") as f:
        f.write(str(os.getpid()))
    with open(slp) as f:
        time.sleep(float(f.read()))
if os.path.exists(os.path.join(d, "fail")):
    sys.stderr.write("ERROR: No matching distribution found for the scripted package\n")
    sys.exit(1)
print("Successfully installed (scripted)")
)PY";

using testsupport::wait_until;

// --- The radio items of the tray ------------------------------------------------------
// The process-wide radio slots hold the items of one headless menu made here, so their
// labels show in that backend's journal. The slots are set once per process: when another
// test of the same process filled them first, `radios()` is null and radio checks are
// skipped (under ctest every test runs in a process of its own).
class RadioTray {
 public:
  // "id=text" for every label change since the last call (after running what is queued).
  std::vector<std::string> take_labels() {
    backend_->run_pending();
    auto all = backend_->journal_of("label");
    std::vector<std::string> out;
    for (std::size_t i = seen_; i < all.size(); ++i) {
      const auto& o = all[i].as_object();
      out.push_back(o.find("id")->as_string() + "=" + o.find("text")->as_string());
    }
    seen_ = all.size();
    return out;
  }
  // The current text of an item.
  std::string text(std::string_view id) {
    backend_->run_pending();
    return backend_->item_text(id).value_or("");
  }

  static RadioTray* get() {
    static RadioTray* tray = [] { return make(); }();
    return tray;
  }

 private:
  static RadioTray* make() {
    framework::HeadlessOptions o;
    o.tray = true;
    auto backend = framework::HeadlessBackend::create(std::move(o));
    backend->claim_main_thread();
    const std::pair<tray::RadioItem*, const char*> radios[] = {
        {&tray::CHANNEL_STABLE_ITEM, "channel_stable"},
        {&tray::CHANNEL_BETA_ITEM, "channel_beta"},
        {&tray::CHANNEL_DEV_ITEM, "channel_dev"},
        {&tray::BACKEND_VANTOR_STABLE_ITEM, "backend_vantor_stable"},
        {&tray::BACKEND_VANTOR_BETA_ITEM, "backend_vantor_beta"},
        {&tray::STARTUP_ENABLE_ITEM, "startup_enable"},
        {&tray::STARTUP_DISABLE_ITEM, "startup_disable"},
    };
    framework::MenuTree tree;
    for (const auto& [item, id] : radios) tree.push_back(framework::MenuEntry::item(id, item->text(false)));
    auto menu = backend->build_menu(tree);
    if (!menu) throw std::runtime_error("build_menu: " + menu.error().chain());
    for (const auto& [item, id] : radios)
      if (!tray::fill_slot(item->slot, (*menu)->item(id))) return nullptr;
    auto* made = new RadioTray();  // lives until the process ends, like the slots
    made->backend_ = std::move(backend);
    made->menu_ = std::move(*menu);
    return made;
  }

  std::shared_ptr<framework::HeadlessBackend> backend_;
  std::shared_ptr<framework::Menu> menu_;
  std::size_t seen_ = 0;
};

inline RadioTray* radios() { return RadioTray::get(); }

// The marked label of a radio item: "● Beta" / "○ Beta".
inline std::string radio(const char* id, const char* label, bool chosen) {
  return std::string(id) + "=" + (chosen ? "● " : "○ ") + label;
}

// --- The world ------------------------------------------------------------------------

struct WorldOptions {
  settings::Settings settings;  // port and config_dir are filled in
  korvane::daemon::Timings timings = fast();
  // The user tree's own package index answers: the core tool 2025.3.0 (info) and
  // 2025.4.0b1; the backend 2025.3.0 (info) and 2025.4.0b1.
  bool python_tree = true;  // false: no user tree at all (no backend can run)

  static korvane::daemon::Timings fast() {
    korvane::daemon::Timings t;
    t.health_timeout = 1000ms;
    t.exit_poll = 100ms;
    t.stop_wait = 10000ms;
    t.restart_pause = 50ms;
    return t;
  }
};

class OpsWorld {
 public:
  explicit OpsWorld(WorldOptions options = {})
      : env_home_("HOME", home_.path().string()),
        env_data_("XDG_DATA_HOME", std::nullopt),
        env_config_("XDG_CONFIG_HOME", (home_.path() / "config").string()),
        env_resources_(framework::RESOURCE_DIR_ENV, options.python_tree ? testworld::resources_dir().string()
                                                                         : (home_.path() / "nothing").string()),
        scrubbed_({{"KV_FAKE_PIP_DIR", pip_dir_.path().string()},
                   {"KORVANE_DESKTOP_DEV_ARCHIVE_URL", archive_url()}}) {
    index.add_file("korvane", "2025.3.0", "korvane-2025.3.0-py3-none-any.whl");
    index.add_file("korvane", "2025.4.0b1", "korvane-2025.4.0b1-py3-none-any.whl");
    index.set_info_version("korvane", "2025.3.0");
    index.add_file("korvane-vantor", "2025.3.0", "korvane_vantor-2025.3.0-py3-none-any.whl");
    index.add_file("korvane-vantor", "2025.4.0b1", "korvane_vantor-2025.4.0b1-py3-none-any.whl");
    index.set_info_version("korvane-vantor", "2025.3.0");

    if (options.python_tree) {
      fs::create_directories(data_dir());
      testworld::copy_tree(testworld::resources_tree(), user_tree());
      testsupport::write_file(user_tree() / platform::python_env::VERSION_MARKER,
                              std::string(platform::python_env::APP_VERSION));
      testsupport::write_file(testworld::site_packages(user_tree()) / "pip" / "__main__.py", FAKE_PIP);
    }

    options.settings.port = port;
    options.settings.config_dir = home_.path() / "cfg";
    saved_at_start = options.settings;
    if (auto st = settings::write_settings_file(options.settings, settings_file()); !st)
      throw std::runtime_error(st.error().chain());

    auto daemon = korvane::daemon::DaemonManager::create(app, options.settings, options.timings);
    if (!daemon) throw std::runtime_error(daemon.error().chain());
    auto checker = std::make_shared<update::UpdateChecker>(update::CheckerOptions{index.base_url(), 10000ms});
    state = std::shared_ptr<AppState>(new AppState{std::move(*daemon), std::move(checker),
                                                   std::make_shared<std::atomic<bool>>(false),
                                                   SettingsLock(options.settings)});
  }

  ~OpsWorld() {
    if (!state || !state->daemon.is_running()) return;
    const auto pid = static_cast<pid_t>(state->daemon.pid());
    if (!state->daemon.stop() && pid > 0) {
      ::killpg(pid, SIGKILL);
      wait_until([&] { return !state->daemon.is_running(); });
    }
  }

  OpsWorld(const OpsWorld&) = delete;
  OpsWorld& operator=(const OpsWorld&) = delete;

  const fs::path& home() const { return home_.path(); }
  fs::path data_dir() const { return home_.path() / ".local/share/io.korvane.desktop"; }
  fs::path user_tree() const { return data_dir() / "python"; }
  fs::path settings_file() const { return data_dir() / "settings.json"; }
  std::string archive_url() const { return index.base_url() + "/korvane/archive/dev.zip"; }

  // What settings.json holds now (the defaults when it cannot be read).
  settings::Settings saved() const { return settings::peek_settings_file(settings_file()).value_or(settings::Settings{}); }

  // The scripted pip's behaviour.
  void pip_fails(bool on = true) const {
    if (on)
      testsupport::write_file(pip_dir_ / "fail", "");
    else
      fs::remove(pip_dir_ / "fail");
  }
  // pip sleeps that long (after writing its pid) before it goes on.
  void pip_sleeps(double seconds) const { testsupport::write_file(pip_dir_ / "sleep", std::to_string(seconds)); }
  // The pid of a sleeping pip once it is written, else 0.
  pid_t pip_pid() const {
    const std::string text = testsupport::read_file(pip_dir_ / "pid");
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
  }
  // The next pip run deletes the backend's interpreter: every later start fails.
  void pip_breaks_python() const {
    testsupport::write_file(pip_dir_ / "break_python", state->daemon.python_path().string());
  }
  // Makes the backend misbehave from its next start on (see the test world's backend).
  void backend_faults(const std::string& json) const { testworld::set_faults(user_tree(), "korvane_vantor", json); }

  // Every pip command line so far, without the interpreter and "-m pip".
  std::vector<Args> pip_calls() const { return testworld::read_pip_calls(pip_dir_ / "calls"); }
  void clear_pip_calls() const { fs::remove(pip_dir_ / "calls"); }

  // Starts the backend and waits until it answers.
  void start_backend() const {
    if (auto st = state->daemon.start(); !st) throw std::runtime_error("start: " + st.error().chain());
    if (!wait_until([&] {
          auto r = testworld::http_get(port, "/_fixture/info", 1000ms);
          return r && r->status == 200;
        }))
      throw std::runtime_error("the backend never answered");
  }

 private:
  testsupport::TempDir home_{"kvop"};
  testsupport::TempDir pip_dir_{"kvpp"};
  testsupport::ScopedEnv env_home_;
  testsupport::ScopedEnv env_data_;
  testsupport::ScopedEnv env_config_;
  testsupport::ScopedEnv env_resources_;

 public:
  testworld::IndexServer index;

 private:
  testworld::ScrubbedProcessEnv scrubbed_;

 public:
  std::shared_ptr<framework::HeadlessBackend> backend = fwtest::headless();
  framework::AppHandle app = fwtest::handle_with(backend);
  const std::uint16_t port = testworld::free_port();
  settings::Settings saved_at_start;
  std::shared_ptr<AppState> state;
};

// A progress callback that records "step|message" lines.
struct ProgressLog {
  std::vector<std::string> lines;
  control::ops::Progress fn() {
    return [this](std::string_view step, std::string_view message) {
      lines.push_back(std::string(step) + "|" + std::string(message));
    };
  }
};

}  // namespace opstest
