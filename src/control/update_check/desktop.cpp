/*
 * Asks the updater for a newer release and folds the answer, failures included, into one
 * ComponentUpdate. The first overload takes the version and the updater from the application; the
 * second does the work on given values.
 */
#include "control/update_check/desktop.h"

#include <fmt/format.h>

#include "framework/app_handle.h"

namespace control::update_check {

protocol::ComponentUpdate desktop_update_available(const framework::AppHandle& app) {
  return desktop_update_available(app.version(), framework::updater::Updater::from_app(app));
}

protocol::ComponentUpdate desktop_update_available(std::string installed,
                                                   const util::Result<framework::updater::Updater>& updater) {
  protocol::ComponentUpdate out;
  // Set before the error exits, so a failed check still names the running version.
  out.installed = std::move(installed);
  if (!updater) {
    out.error = fmt::format("{}", updater.error());
    return out;
  }
  auto record = updater->check();
  if (!record) {
    out.error = fmt::format("{}", record.error());
    return out;
  }
  if (!*record) {
    out.latest = out.installed;
    return out;
  }
  out.available = true;
  out.latest = (*record)->version;
  return out;
}

}  // namespace control::update_check
