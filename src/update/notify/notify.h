// How updates of the pip-installed components (the core tool and the backend) are put
// to the user: the wording of their messages, the confirmation dialog of the tray's
// interactive check and the system notification of the background checker (which also
// carries the desktop application's own update).
//
// Every text comes from the message catalogues; the values set into them (component
// names, versions, the channel) are inserted as plain text: a version that holds "{x}",
// "%s" or "<b>" is shown as written, never interpreted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "settings/enums.h"
#include "util/error.h"

namespace framework {
class AppHandle;
}

namespace update {

// How one component is named in update messages.
struct UpdateWording {
  std::string component;                 // the display name
  std::string label;                     // the first words of the "available" log line
  std::optional<std::string> qualifier;  // appended in parentheses to the subject

  // The core tool on a release channel: "Korvane", "Update", "stable"/"beta" ("dev" for
  // the dev channel, which the update flows never bring here).
  static UpdateWording korvane(settings::ReleaseChannel channel);
  // The backend package: "Korvane Vantor", "Vantor update", no qualifier.
  static UpdateWording vantor();

  // "{component} {latest}", then " ({qualifier})" when there is one.
  std::string subject(std::string_view latest) const;
  // The confirmation dialog's message (update.available_prompt).
  std::string prompt_message(std::string_view latest, std::string_view installed) const;

  bool operator==(const UpdateWording&) const = default;
};

}  // namespace update

namespace update::notify {

// The sentence that ends an update notification.
enum class UpdateHint {
  Cli = 0,             // no tray icon: hint.updates_cli
  Menu = 1,            // the tray exists: hint.updates_menu
  PackageManager = 2,  // the desktop application cannot update itself: hint.updates_package_manager
  Manual = 3,          // the installation may not be replaced by an update: hint.updates_manual
};

// Menu when the tray exists, else Cli.
UpdateHint hint_for_tray(bool tray_ok);
// The catalogue key of the hint.
std::string_view hint_key(UpdateHint hint);

// When `latest` is newer than `installed`: logs INFO "{label} available: ...", asks with
// a confirmation dialog (Update Now / Later) and gives `latest` when the user accepts.
// Otherwise logs INFO "{component} is up to date ({installed})" and, with
// `show_up_to_date`, shows the "No Updates Available" notice. Blocks until the dialogs
// are closed: never call it on the main thread.
std::optional<std::string> prompt_if_newer(const framework::AppHandle& app, const UpdateWording& wording,
                                           std::string title, std::string latest, std::string_view installed,
                                           bool show_up_to_date);

// Shows an update notification when `latest` is newer than `installed` (DEBUG
// "{component} is up to date ({installed})" otherwise). A notification that cannot be
// shown is logged at ERROR and otherwise ignored.
void notify_if_newer(const framework::AppHandle& app, const UpdateWording& wording, std::string_view latest,
                     std::string_view installed, UpdateHint hint);

// One notification: `title`, and update.notification_body with the subject, the
// installed version and the hint. The error is the notification service's.
util::Status notify_update_available(const framework::AppHandle& app, const std::string& title,
                                     std::string_view subject, std::string_view installed, UpdateHint hint);

}  // namespace update::notify
