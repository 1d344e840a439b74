/*
 * Builds the tray menu in two stages: menu_tree turns a set of plain values into a tree of
 * entries, then the desktop backend makes the real menu from it. Only then can the slots receive
 * their items, which are looked up by id. The version refresh starts after that step, and the
 * event handler is registered last, when a menu exists. A failure in either stage comes back as an
 * error, and an exception is passed on once the refresh has been started.
 */
#include "tray/menu.h"

#include <initializer_list>
#include <stop_token>
#include <utility>
#include <vector>

#include "i18n/i18n.h"
#include "tray/events.h"
#include "tray/version.h"

namespace tray {

using framework::MenuEntry;

MenuSlots MenuSlots::process_wide() {
  // The members are references bound by position, so this order must match the declaration of
  // MenuSlots. Two radio items swapped here would still compile, but each would then be
  // re-labelled as the other.
  return MenuSlots{
      STATUS_ITEM,         VERSION_ITEM,         VANTOR_VERSION_ITEM,        CHANNEL_STABLE_ITEM,
      CHANNEL_BETA_ITEM,   CHANNEL_DEV_ITEM,     BACKEND_VANTOR_STABLE_ITEM, BACKEND_VANTOR_BETA_ITEM,
      STARTUP_ENABLE_ITEM, STARTUP_DISABLE_ITEM,
  };
}

namespace {

// Holds a reference and a bare pointer, so it is meant to live only for the radio_group call it is
// passed to.
struct RadioChoice {
  const RadioItem& record;
  const char* id;
  bool chosen;
};

// A submenu of radio items, built member by member in the order given.
util::Result<MenuEntry> radio_group(const char* id, const char* title_key, std::initializer_list<RadioChoice> members) {
  std::vector<MenuEntry> children;
  for (const RadioChoice& m : members) {
    auto entry = m.record.build(m.id, m.chosen);
    // The first failure drops the whole group. Stored items re-labelled by earlier members keep
    // their new text.
    if (!entry) return util::fail(std::move(entry.error()));
    children.push_back(std::move(*entry));
  }
  return MenuEntry::submenu(id, i18n::t(title_key), std::move(children));
}

// Puts the built menu's items into the slots that are still empty.
void fill_slots(const framework::Menu& menu, const MenuSlots& slots) {
  // The results are ignored on purpose: on a second build the slots are full and keep the items of
  // the first menu. The ids here and below must equal those given in menu_tree, because the lookup
  // goes by id alone.
  fill_slot(slots.status, menu.item("status"));
  fill_slot(slots.version, menu.item("version"));
  fill_slot(slots.vantor_version, menu.item("vantor_version"));
  const std::pair<RadioItem&, const char*> radios[] = {
      {slots.channel_stable, "channel_stable"},
      {slots.channel_beta, "channel_beta"},
      {slots.channel_dev, "channel_dev"},
      {slots.backend_vantor_stable, "backend_vantor_stable"},
      {slots.backend_vantor_beta, "backend_vantor_beta"},
      {slots.startup_enable, "startup_enable"},
      {slots.startup_disable, "startup_disable"},
  };
  for (const auto& [record, id] : radios) fill_slot(record.slot, menu.item(id));
}

}  // namespace

namespace detail {

util::Result<framework::MenuTree> menu_tree(const MenuInputs& in, const MenuSlots& slots) {
  MenuEntry status =
      MenuEntry::item("status", i18n::t(in.running ? "tray.status_running" : "tray.status_starting"), false);
  // This line has no slot, nor has the port line below, so both keep the text they get at build
  // time.
  MenuEntry app_version =
      MenuEntry::item("app_version", i18n::t_with("tray.desktop_version", {{"version", in.app_version}}), false);
  // No installed version known: "unknown" until a refresh says better (never "not installed").
  const std::string korvane = in.korvane_version ? *in.korvane_version : i18n::t("version.unknown");
  MenuEntry version = MenuEntry::item("version", i18n::t_with("tray.korvane_version", {{"version", korvane}}), false);
  // A placeholder: the installed backend version is not among the inputs, and the refresh task
  // started by build_tray_menu supplies it later.
  const std::string detecting = i18n::t("version.detecting");
  MenuEntry vantor_version =
      MenuEntry::item("vantor_version", i18n::t_with("tray.vantor_version", {{"version", detecting}}), false);

  // Built in the order release channel, backend, startup; shown with the backend first.
  using settings::Backend;
  using settings::ReleaseChannel;
  // Each member compares the same setting with its own value, so at most one is marked. With Beta
  // saved the group reads "○ Stable", "● Beta", "○ Dev".
  auto channel = radio_group("release_channel", "tray.release_channel",
                             {
                                 {slots.channel_stable, "channel_stable", in.release_channel == ReleaseChannel::Stable},
                                 {slots.channel_beta, "channel_beta", in.release_channel == ReleaseChannel::Beta},
                                 {slots.channel_dev, "channel_dev", in.release_channel == ReleaseChannel::Dev},
                             });
  if (!channel) return util::fail(std::move(channel.error()));
  auto backend =
      radio_group("backend", "tray.backend",
                  {
                      {slots.backend_vantor_stable, "backend_vantor_stable", in.backend == Backend::VantorStable},
                      {slots.backend_vantor_beta, "backend_vantor_beta", in.backend == Backend::VantorBeta},
                  });
  if (!backend) return util::fail(std::move(backend.error()));
  // The second flag is the negation of the first, so exactly one of the two is marked.
  auto startup = radio_group("startup", "tray.startup",
                             {
                                 {slots.startup_enable, "startup_enable", in.startup_enabled},
                                 {slots.startup_disable, "startup_disable", !in.startup_enabled},
                             });
  if (!startup) return util::fail(std::move(startup.error()));

  MenuEntry open_dashboard = MenuEntry::item("open_dashboard", i18n::t("tray.open_dashboard"));
  MenuEntry port = MenuEntry::item("port", i18n::t_with("tray.port", {{"port", std::to_string(in.port)}}), false);
  MenuEntry check_updates = MenuEntry::item("check_updates", i18n::t("tray.check_updates"));
  MenuEntry view_logs = MenuEntry::item("view_logs", i18n::t("tray.view_logs"));
  MenuEntry open_config = MenuEntry::item("open_config", i18n::t("tray.open_config"));
  MenuEntry restart = MenuEntry::item("restart", i18n::t("tray.restart_dashboard"));
  MenuEntry quit = MenuEntry::item("quit", i18n::t("tray.quit"));

  // The order here is the order on screen. The three groups can be dereferenced because their
  // errors have returned above.
  return framework::MenuTree{
      std::move(open_dashboard), MenuEntry::separator(),    std::move(status),      std::move(app_version),
      std::move(version),        std::move(vantor_version), std::move(port),        MenuEntry::separator(),
      std::move(*backend),       std::move(*channel),       std::move(*startup),    std::move(check_updates),
      MenuEntry::separator(),    std::move(view_logs),      std::move(open_config), std::move(restart),
      MenuEntry::separator(),    std::move(quit),
  };
}

util::Result<std::shared_ptr<framework::Menu>> build_tray_menu(const framework::AppHandle& app,
                                                               const std::shared_ptr<AppState>& state,
                                                               const MenuSlots& slots,
                                                               const VersionRefresh& refresh_vantor) {
  // Checked before the first dereference below, and before the handler captures the pointer.
  if (!state) return util::fail("the application state is not registered");
  auto backend = app.backend();
  if (!backend) return util::fail("no desktop backend is attached yet");

  // Held until the build returns: a settings change waits for the finished menu.
  auto settings = state->settings.read();

  MenuInputs inputs;
  inputs.running = state->daemon.is_running();
  inputs.app_version = app.version();
  inputs.korvane_version = settings->installed_korvane_version;
  inputs.port = settings->port;
  inputs.release_channel = settings->release_channel;
  inputs.backend = settings->backend;
  // The system's login item decides; when it cannot be asked, the setting does.
  auto login_item = app.autostart().is_enabled();
  // A failed query and the answer "off" are different cases. If the system answers false while
  // launch_at_startup is true, the menu shows startup as disabled; only if the query fails does
  // the saved true count.
  inputs.startup_enabled = login_item ? *login_item : settings->launch_at_startup;

  // The slots are filled only from a menu that was really built, so an error in either step leaves
  // empty slots empty.
  auto build_menu = [&]() -> util::Result<std::shared_ptr<framework::Menu>> {
    auto tree = menu_tree(inputs, slots);
    if (!tree) return util::fail(std::move(tree.error()));
    auto built = backend->build_menu(*tree);
    if (!built) return util::fail(std::move(built.error()));
    fill_slots(**built, slots);
    return built;
  };
  // Started once the backend line is in its slot, so its re-label cannot come too early;
  // it runs whatever became of the build.
  auto start_refresh = [&] {
    // The task may outlive this call, so it holds its own copies of app and refresh_vantor rather
    // than references.
    app.spawn("vantor-version", [app, refresh_vantor](std::stop_token) { refresh_vantor(app); });
  };
  // Declared outside the try block so that the result survives it; build_menu's result replaces
  // this initial failure.
  util::Result<std::shared_ptr<framework::Menu>> menu = util::fail("the menu was not built");
  try {
    menu = build_menu();
  } catch (...) {
    // Without this call an exception would skip the refresh, which has to run on this path too.
    start_refresh();
    throw;
  }
  start_refresh();

  // A failed build returns before the handler is set, so no handler is registered for a menu that
  // does not exist.
  if (!menu) return menu;
  // The handler is called long after this function has returned. Its copy of the shared pointer
  // keeps the application state alive for as long as the backend holds the handler.
  backend->set_menu_handler([app, state](const std::string& id) { events::handle_menu_event(app, state, id); });
  return menu;
}

}  // namespace detail

util::Result<std::shared_ptr<framework::Menu>> build_tray_menu(const framework::AppHandle& app,
                                                               const std::shared_ptr<AppState>& state) {
  return detail::build_tray_menu(app, state, MenuSlots::process_wide(),
                                 [](const framework::AppHandle& handle) { refresh_vantor_version_display(handle); });
}

}  // namespace tray
