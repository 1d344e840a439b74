#include "tray/icon.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "dashboard/dashboard.h"
#include "logging/log.h"
#include "tray/png.h"
#include "tray/version.h"

namespace tray::icon::embedded {
// Generated from assets/tray-icon.png.
extern const std::span<const std::pair<std::string_view, std::string_view>> ICON_FILES;
}  // namespace tray::icon::embedded

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::tray::icon";
}

namespace tray::icon {

std::string_view embedded_png() {
  return embedded::ICON_FILES.empty() ? std::string_view() : embedded::ICON_FILES[0].second;
}

bool opens_dashboard(const framework::TrayEvent& event) {
  return event.kind == framework::TrayEvent::Kind::Click && event.button == framework::TrayEvent::Button::Left &&
         event.state == framework::TrayEvent::State::Up;
}

void handle_tray_click(const framework::AppHandle& app, const AppState& state) {
  // The port is copied under the read lock, which is released before the opener starts.
  const std::uint16_t port = state.settings.read()->port;
  dashboard::open_dashboard(app, port);
}

namespace detail {

namespace {

// Steps 1 to 5: image, icon, menu, menu attached, click handler. The icon is handed out
// once it exists.
util::Status create_steps(const framework::AppHandle& app, const std::shared_ptr<AppState>& state, std::string_view png,
                          const MenuSlots& slots, const tray::detail::VersionRefresh& refresh_vantor,
                          std::shared_ptr<framework::Tray>& made) {
  auto image = decode_png(png);
  if (!image) return util::fail(std::move(image.error()));

  auto backend = app.backend();
  if (!backend) return util::fail("no desktop backend is attached yet");
  auto icon = backend->create_tray(TRAY_ID, std::move(*image), /*is_template=*/true, TOOLTIP);
  if (!icon) return util::fail(std::move(icon.error()));
  made = *icon;

  auto menu = tray::detail::build_tray_menu(app, state, slots, refresh_vantor);
  if (!menu) return util::fail(std::move(menu.error()));
  if (auto attached = (*icon)->set_menu(*menu); !attached) return attached;

  (*icon)->set_event_handler([app, state](const framework::TrayEvent& event) {
    if (opens_dashboard(event)) handle_tray_click(app, *state);
  });
  return {};
}

}  // namespace

bool create(const framework::AppHandle& app, const std::shared_ptr<AppState>& state, std::string_view png,
            const MenuSlots& slots, const tray::detail::VersionRefresh& refresh_vantor) {
  try {
    std::shared_ptr<framework::Tray> icon;
    if (auto made = create_steps(app, state, png, slots, refresh_vantor, icon); !made) {
      LOG_WARN("Failed to create system tray icon: {}. Running without tray.", made.error());
      return false;
    }
    // No tray host turned up in time (panels often start after the programs started at
    // login): start-up goes on as without a tray, while the icon, its menu and handler
    // stay registered and show once a host appears.
    if (auto host = icon->host_status(); !host) {
      LOG_WARN("Failed to create system tray icon: {}. Running without tray.", host.error());
      LOG_INFO("The tray icon will show when a system tray host appears");
      return false;
    }
  } catch (...) {
    LOG_WARN("System tray creation panicked (appindicator library not usable?). Running without tray.");
    return false;
  }
  LOG_INFO("System tray icon created successfully");
  return true;
}

}  // namespace detail

bool create(const framework::AppHandle& app, const std::shared_ptr<AppState>& state) {
  return detail::create(app, state, embedded_png(), MenuSlots::process_wide(),
                        [](const framework::AppHandle& handle) { refresh_vantor_version_display(handle); });
}

}  // namespace tray::icon
