// The tray menu: built once, on the main thread, when the tray icon is created. Its
// changing lines (status, the two installed versions, the radio items) go into the
// process-wide slots of tray/items.h, through which the rest of the program re-labels
// them from any thread.
//
// Root menu, top to bottom: "open_dashboard", separator, "status", "app_version",
// "version", "vantor_version", "port" (the five lines disabled), separator, the submenus
// "backend", "release_channel" and "startup" (each holding its radio items),
// "check_updates", separator, "view_logs", "open_config", "restart", separator, "quit".
// Only the six action items and the seven radio items can reach the menu handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/app_handle.h"
#include "framework/ui_backend.h"
#include "settings/enums.h"
#include "state/app_state.h"
#include "tray/items.h"
#include "util/error.h"

namespace tray {

// Builds the menu from the settings and the backend's running flag, fills the empty
// slots with its items, starts the backend version refresh and registers
// tray::events::handle_menu_event as the application's menu handler. Holds the settings
// read lock for the whole build. Main thread only. On an error there is no menu and no
// handler; slots filled earlier keep their items and the version refresh runs anyway.
util::Result<std::shared_ptr<framework::Menu>> build_tray_menu(const framework::AppHandle& app,
                                                               const std::shared_ptr<AppState>& state);

// The slots one build fills: the process-wide ones, or a set of their own (tests).
struct MenuSlots {
  ItemSlot& status;
  ItemSlot& version;
  ItemSlot& vantor_version;
  RadioItem& channel_stable;
  RadioItem& channel_beta;
  RadioItem& channel_dev;
  RadioItem& backend_vantor_stable;
  RadioItem& backend_vantor_beta;
  RadioItem& startup_enable;
  RadioItem& startup_disable;

  static MenuSlots process_wide();
};

namespace detail {

// What the menu shows when it is built.
struct MenuInputs {
  bool running = false;                        // the backend is marked running
  std::string app_version;                     // the application's own version
  std::optional<std::string> korvane_version;  // the installed core tool, if known
  std::uint16_t port = 0;
  settings::ReleaseChannel release_channel = settings::ReleaseChannel::Stable;
  settings::Backend backend = settings::Backend::VantorStable;
  bool startup_enabled = false;  // the login item's state
};

// The menu tree for these inputs. Radio records whose slot is filled already have their
// stored item re-labelled and enabled (RadioItem::build); the first failure is returned.
util::Result<framework::MenuTree> menu_tree(const MenuInputs& inputs, const MenuSlots& slots);

// The backend version refresh that a build starts as a task of its own
// (tray::refresh_vantor_version_display).
using VersionRefresh = std::function<void(const framework::AppHandle& app)>;

// build_tray_menu with its own slots and version refresh.
util::Result<std::shared_ptr<framework::Menu>> build_tray_menu(const framework::AppHandle& app,
                                                               const std::shared_ptr<AppState>& state,
                                                               const MenuSlots& slots,
                                                               const VersionRefresh& refresh_vantor);

}  // namespace detail
}  // namespace tray
