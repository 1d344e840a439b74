/*
 * Tells the user about a newer version, either with a dialog that asks for a decision or with a
 * notification that only points to where to update. Both ways first compare the latest version
 * with the installed one and take their texts from an UpdateWording, so the core tool and the
 * backend share the same code. Nothing is installed here: prompt_if_newer hands the accepted
 * version back, and acting on it is up to the caller.
 */
#include "update/notify/notify.h"

#include "dialog/dialog.h"
#include "framework/app_handle.h"
#include "i18n/i18n.h"
#include "logging/log.h"
#include "update/version.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::update::notify";
}

namespace update {

// The channel name becomes the qualifier, so the subject shows which channel the version comes
// from; the backend's wording has none.
UpdateWording UpdateWording::korvane(settings::ReleaseChannel channel) {
  return UpdateWording{"Korvane", "Update", std::string(settings::json_name(channel))};
}

UpdateWording UpdateWording::vantor() { return UpdateWording{"Korvane Vantor", "Vantor update", std::nullopt}; }

// With latest "2.1.0" and the qualifier "dev" the result is "Korvane 2.1.0 (dev)"; for the
// backend, without a qualifier, it is "Korvane Vantor 2.1.0".
std::string UpdateWording::subject(std::string_view latest) const {
  std::string out = component;
  out += ' ';
  out += latest;
  if (qualifier) {
    out += " (";
    out += *qualifier;
    out += ')';
  }
  return out;
}

std::string UpdateWording::prompt_message(std::string_view latest, std::string_view installed) const {
  const std::string subj = subject(latest);
  return i18n::t_with("update.available_prompt", {{"subject", subj}, {"installed", installed}});
}

}  // namespace update

namespace update::notify {

// Without a working tray there is no menu to point to, so the hint names the command line instead.
UpdateHint hint_for_tray(bool tray_ok) { return tray_ok ? UpdateHint::Menu : UpdateHint::Cli; }

std::string_view hint_key(UpdateHint hint) {
  switch (hint) {
    case UpdateHint::Cli: return "hint.updates_cli";
    case UpdateHint::Menu: return "hint.updates_menu";
    case UpdateHint::PackageManager: return "hint.updates_package_manager";
    case UpdateHint::Manual: return "hint.updates_manual";
  }
  // Reached only by a value outside the listed enumerators. The switch has no default, so
  // compilers can warn when a new enumerator lacks its case.
  return "hint.updates_cli";
}

// Returns the version to install only after the user agreed. An empty result means either "later"
// or nothing newer, and the caller cannot tell which.
std::optional<std::string> prompt_if_newer(const framework::AppHandle& app, const UpdateWording& wording,
                                           std::string title, std::string latest, std::string_view installed,
                                           bool show_up_to_date) {
  if (update::version::is_newer_version(latest, installed)) {
    LOG_INFO("{} available: {} -> {} (installed: {})", wording.label, installed, latest, installed);
    std::string message = wording.prompt_message(latest, installed);
    if (dialog::confirm(app, std::move(title), std::move(message), i18n::t("common.update_now"),
                        i18n::t("common.later"))) {
      // Only title and message were moved into the dialog, so latest is still whole here.
      return latest;
    }
    return std::nullopt;
  }
  // Whatever is_newer_version does not call newer ends here, equal versions included, and the
  // notice names the installed version, not the latest.
  LOG_INFO("{} is up to date ({})", wording.component, installed);
  if (show_up_to_date) {
    dialog::notice(app, i18n::t("update.none_title"),
                   i18n::t_with("update.latest", {{"component", wording.component}, {"installed", installed}}),
                   dialog::Kind::Info);
  }
  return std::nullopt;
}

// Returns nothing, so a caller cannot learn whether a notification was shown; a failure to show it
// ends in the log.
void notify_if_newer(const framework::AppHandle& app, const UpdateWording& wording, std::string_view latest,
                     std::string_view installed, UpdateHint hint) {
  if (!update::version::is_newer_version(latest, installed)) {
    LOG_DEBUG("{} is up to date ({})", wording.component, installed);
    return;
  }
  LOG_INFO("{} available: {} -> {} (installed: {})", wording.label, installed, latest, installed);
  const std::string title = i18n::t_with("update.notification_title", {{"component", wording.component}});
  if (auto shown = notify_update_available(app, title, wording.subject(latest), installed, hint); !shown) {
    LOG_ERROR("Failed to show notification: {}", shown.error());
  }
}

util::Status notify_update_available(const framework::AppHandle& app, const std::string& title,
                                     std::string_view subject, std::string_view installed, UpdateHint hint) {
  // The hint is translated on its own first, because the body text takes it as a finished sentence
  // in its {hint} place.
  const std::string hint_text = i18n::t(hint_key(hint));
  const std::string body = i18n::t_with("update.notification_body",
                                        {{"subject", subject}, {"installed", installed}, {"hint", hint_text}});
  return app.notification().show(title, body);
}

}  // namespace update::notify
