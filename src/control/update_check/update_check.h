// The update state of the core tool and the backend package for the control channel:
// the installed version against what the package index offers, as one
// control::protocol::ComponentUpdate per component, and for the core tool the decision
// of the full update (InstallAction).
//
// Nothing here fails and nothing takes the operation guard or heals: every problem ends
// up as the status's `error`, the outermost message of the failure.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include "control/protocol/records.h"
#include "settings/enums.h"
#include "util/error.h"

struct AppState;

namespace framework {
class AppHandle;
}

namespace update {
class UpdateChecker;
}

namespace control::update_check {

// A blocking detector of an installed version: update::install::installed_korvane_version
// or update::install::get_installed_vantor_version.
using Detector = std::function<util::Result<std::optional<std::string>>(const framework::AppHandle&)>;

// The text of a detection whose blocking task threw or never ran.
inline constexpr std::string_view DETECTION_TASK_FAILED = "version detection task panicked or was cancelled";

// Runs the detector on a blocking thread with a copy of the handle. The error is a text:
// the outermost message of the detector's error, or DETECTION_TASK_FAILED.
tl::expected<std::optional<std::string>, std::string> detect(const framework::AppHandle& app, const Detector& detector);

// available = latest is newer than installed; both texts set; no error.
protocol::ComponentUpdate compare(std::string installed, std::string latest);

// The core tool on the release channel. Detection first (an error: only `error`; not
// installed: everything absent). Dev: latest = installed, no index request. Otherwise
// the checker's `check`: its error leaves `installed` set and fills `error`; a version
// is compared.
protocol::ComponentUpdate korvane_update_available(const framework::AppHandle& app, const AppState& state,
                                                   settings::ReleaseChannel channel);
// The same with a given checker and detector.
protocol::ComponentUpdate korvane_update_available(const framework::AppHandle& app,
                                                   const update::UpdateChecker& checker,
                                                   settings::ReleaseChannel channel, const Detector& detector);

// The backend package on its line: get_installed_vantor_version (never the heal), then
// the checker's `check_vantor`, as for the core tool.
protocol::ComponentUpdate vantor_update_available(const framework::AppHandle& app, const AppState& state,
                                                  settings::Backend backend);
protocol::ComponentUpdate vantor_update_available(const framework::AppHandle& app,
                                                  const update::UpdateChecker& checker, settings::Backend backend,
                                                  const Detector& detector);

// What the full update does for the core tool.
struct InstallAction {
  struct Update {
    std::string installed;
    std::string target;  // a version, or "dev" for the development branch
    bool operator==(const Update&) const = default;
  };
  struct UpToDate {
    std::string installed;
    bool operator==(const UpToDate&) const = default;
  };
  struct NotInstalled {
    bool operator==(const NotInstalled&) const = default;
  };
  struct DetectionFailed {
    std::string error;
    bool operator==(const DetectionFailed&) const = default;
  };
  struct CheckFailed {
    std::string error;
    bool operator==(const CheckFailed&) const = default;
  };

  std::variant<Update, UpToDate, NotInstalled, DetectionFailed, CheckFailed> value;

  bool operator==(const InstallAction&) const = default;
};

// The first rule that applies: an error -> DetectionFailed when nothing is installed,
// else CheckFailed; nothing installed -> NotInstalled; available with a latest version
// -> Update(installed, latest); else UpToDate(installed). The backend's action.
InstallAction install_action(const protocol::ComponentUpdate& status);

// The core tool's action: install_action, except that on the dev channel an up-to-date
// install becomes Update(installed, "dev") (the latest commit is always reinstalled).
InstallAction korvane_install_action(const protocol::ComponentUpdate& status, settings::ReleaseChannel channel);

}  // namespace control::update_check
