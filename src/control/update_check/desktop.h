// The desktop application's entry of the control channel's update check: the running
// version against what the update feed offers. Nothing is logged or downloaded, and an
// installation that a package manager owns still reports its available update.
#pragma once

#include <string>

#include "control/protocol/records.h"
#include "framework/updater/updater.h"
#include "util/error.h"

namespace framework {
class AppHandle;
}

namespace control::update_check {

// installed = the application's version; the updater's check: a failure (also of
// obtaining the updater) -> available false, latest none, error = its text; no newer
// release -> latest = installed; a newer one -> available, latest = its version.
protocol::ComponentUpdate desktop_update_available(const framework::AppHandle& app);
// The same with the installed version and the updater given.
protocol::ComponentUpdate desktop_update_available(std::string installed,
                                                   const util::Result<framework::updater::Updater>& updater);

}  // namespace control::update_check
