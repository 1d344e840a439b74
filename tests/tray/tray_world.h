// The world of the tray tests: a temporary HOME, an application handle on a headless
// backend whose calling thread is the main thread, an AppState built from given settings,
// and a set of menu slots of its own (the process-wide ones are filled at most once per
// process, so each test brings fresh ones).
#pragma once

#include <gtest/gtest.h>

#if defined(KORVANE_SANITIZED)
#include <sanitizer/lsan_interface.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/fixture.h"
#include "framework/headless.h"
#include "i18n/i18n.h"
#include "json/value.h"
#include "settings/settings.h"
#include "state/app_state.h"
#include "support/test_support.h"
#include "tray/icon.h"
#include "tray/items.h"
#include "tray/menu.h"
#include "update/checker.h"

namespace traytest {

// Slots that start empty, with the labels of the process-wide records.
struct OwnSlots {
  tray::ItemSlot status;
  tray::ItemSlot version;
  tray::ItemSlot vantor_version;
  tray::RadioItem channel_stable{tray::CHANNEL_STABLE_ITEM.label, {}};
  tray::RadioItem channel_beta{tray::CHANNEL_BETA_ITEM.label, {}};
  tray::RadioItem channel_dev{tray::CHANNEL_DEV_ITEM.label, {}};
  tray::RadioItem backend_vantor_stable{tray::BACKEND_VANTOR_STABLE_ITEM.label, {}};
  tray::RadioItem backend_vantor_beta{tray::BACKEND_VANTOR_BETA_ITEM.label, {}};
  tray::RadioItem startup_enable{tray::STARTUP_ENABLE_ITEM.label, {}};
  tray::RadioItem startup_disable{tray::STARTUP_DISABLE_ITEM.label, {}};

  tray::MenuSlots refs() {
    return tray::MenuSlots{status,         version,        vantor_version,        channel_stable,
                           channel_beta,   channel_dev,    backend_vantor_stable, backend_vantor_beta,
                           startup_enable, startup_disable};
  }

  // Every slot with its menu id.
  std::vector<std::pair<const tray::ItemSlot*, std::string>> all() const {
    return {{&status, "status"},
            {&version, "version"},
            {&vantor_version, "vantor_version"},
            {&channel_stable.slot, "channel_stable"},
            {&channel_beta.slot, "channel_beta"},
            {&channel_dev.slot, "channel_dev"},
            {&backend_vantor_stable.slot, "backend_vantor_stable"},
            {&backend_vantor_beta.slot, "backend_vantor_beta"},
            {&startup_enable.slot, "startup_enable"},
            {&startup_disable.slot, "startup_disable"}};
  }
};

struct WorldOptions {
  settings::Settings settings;
  bool tray = true;  // whether the headless backend offers a tray
};

class TrayWorld {
 public:
  explicit TrayWorld(WorldOptions options = {})
      : home_("kt"),
        env_home_("HOME", home_.path().string()),
        env_data_("XDG_DATA_HOME", std::nullopt),
        env_config_("XDG_CONFIG_HOME", (home_.path() / "config").string()),
        env_resources_(framework::RESOURCE_DIR_ENV, (home_.path() / "resources").string()) {
    framework::HeadlessOptions o;
    o.tray = options.tray;
    backend = framework::HeadlessBackend::create(std::move(o));
#if defined(KORVANE_SANITIZED)
    // The tray and menu handlers own copies of the handle, whose core owns the backend:
    // a cycle by design, as the backend lives until the process ends.
    __lsan_ignore_object(backend.get());
#endif
    backend->claim_main_thread();
    app.emplace(fwtest::handle_with(backend));
    app->autostart().configure(framework::AutostartConfig{
        "io.korvane.desktop", "Korvane Vantor", "/opt/korvane/korvane-desktop", {"--no-open-dashboard"}});
    auto manager = korvane::daemon::DaemonManager::create(*app, options.settings);
    if (!manager) throw std::runtime_error("DaemonManager::create: " + manager.error().chain());
    state = std::shared_ptr<AppState>(new AppState{std::move(*manager), std::make_shared<update::UpdateChecker>(),
                                                   std::make_shared<std::atomic<bool>>(false),
                                                   SettingsLock(options.settings)});
  }

  const std::filesystem::path& home() const { return home_.path(); }

  // The version refresh given to builds here: it only counts its runs.
  tray::detail::VersionRefresh counting_refresh() const {
    return [runs = runs_](const framework::AppHandle&) {
      {
        std::lock_guard lock(runs->mu);
        ++runs->count;
      }
      runs->cv.notify_all();
    };
  }
  // How often the counting refresh has run, after waiting (briefly when none is expected)
  // for the tasks that builds started.
  int refresh_runs(int expected) const {
    std::unique_lock lock(runs_->mu);
    runs_->cv.wait_for(lock, expected > 0 ? std::chrono::seconds(10) : std::chrono::milliseconds(100),
                       [&] { return runs_->count >= std::max(expected, 1); });
    return runs_->count;
  }

  util::Result<std::shared_ptr<framework::Menu>> build() {
    return tray::detail::build_tray_menu(*app, state, slots.refs(), counting_refresh());
  }
  bool create_icon(std::string_view png) {
    return tray::icon::detail::create(*app, state, png, slots.refs(), counting_refresh());
  }

  // Runs what the backend has queued for the main thread (text changes, events).
  void pump() { backend->run_pending(); }

  // The journal entries of one type, as objects.
  std::vector<json::Object> entries(std::string_view type) const {
    std::vector<json::Object> out;
    for (const auto& v : backend->journal_of(type)) out.push_back(v.as_object());
    return out;
  }

 private:
  testsupport::TempDir home_;
  testsupport::ScopedEnv env_home_;
  testsupport::ScopedEnv env_data_;
  testsupport::ScopedEnv env_config_;
  testsupport::ScopedEnv env_resources_;

 public:
  std::shared_ptr<framework::HeadlessBackend> backend;
  std::optional<framework::AppHandle> app;
  std::shared_ptr<AppState> state;
  OwnSlots slots;

 private:
  struct Runs {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
  };
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
};

// The texts below are the English catalogue's; a run in another language skips them.
inline bool english() { return i18n::t("tray.quit") == "Quit Korvane"; }

// A menu tree as lines: "id|text|enabled" (0 or 1), "---" for a separator, submenu
// members indented by two spaces.
inline void menu_lines(const json::Array& items, std::vector<std::string>& out, const std::string& indent = "") {
  for (const auto& v : items) {
    const auto& o = v.as_object();
    if (o.find("separator")) {
      out.push_back(indent + "---");
      continue;
    }
    out.push_back(indent + o.find("id")->as_string() + "|" + o.find("text")->as_string() + "|" +
                  (o.find("enabled")->as_bool() ? "1" : "0"));
    if (const json::Value* sub = o.find("submenu")) menu_lines(sub->as_array(), out, indent + "  ");
  }
}

inline std::vector<std::string> menu_lines(const json::Object& menu_entry) {
  std::vector<std::string> out;
  menu_lines(menu_entry.find("items")->as_array(), out);
  return out;
}

}  // namespace traytest
