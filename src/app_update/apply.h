// The desktop self-update sequence without dialogs (download, verify, stop the backend,
// install, restore on failure), the tray's update prompt and its error dialog.
//
// The sequence never relaunches the application: after `Installed` the caller does
// (platform::relaunch_for_update, or the control server's relaunch).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_update/app_update.h"
#include "app_update/download.h"
#include "util/error.h"

namespace framework {
class AppHandle;
}
namespace framework::updater {
class Updater;
}

namespace app_update {

// What the sequence works with. `apply_update_noninteractive(app, ...)` fills it from the
// application; tests put fakes in.
struct ApplyEnv {
  // Stops and starts the backend.
  struct Backend {
    std::function<util::Status()> stop;
    std::function<util::Status()> start;
  };

  // self_update_blocked().
  std::function<std::optional<std::string_view>()> blocked;
  // Why the updater may not replace this installation; unset: self_update_refused.
  RefusalProbe refused;
  // The updater that verifies and installs.
  std::function<util::Result<std::shared_ptr<const framework::updater::Updater>>()> updater;
  // The backend of the registered application state, looked up when it is to be
  // stopped; none when no state is registered.
  std::function<std::optional<Backend>()> backend;
  DownloadOptions download;
};

// The environment of a running application: self_update_blocked, Updater::from_app and
// the DaemonManager of the AppState in the app's state registry.
ApplyEnv app_env(const framework::AppHandle& app);

// The whole update, in this order:
// 1. blocked (a package manager's tool is missing) -> Blocked, before any progress or log;
//    refused (the installation may not be replaced) -> Refused, before any progress, with
//    an INFO line; nothing is downloaded and the backend is untouched;
// 2. progress ("desktop", "downloading desktop update {version}"); the signature text is
//    parsed and its key id checked, then the download and the verification: a failure ->
//    Failed "download failed: {error}" and the backend is untouched;
// 3. the verified archive is unpacked beside the installation and checked (the staged
//    executable runs) on a blocking thread: a failure -> Failed "install failed: {s}" and
//    the backend is untouched;
// 4. progress ("desktop", "stopping the dashboard"); stop the backend (a failure is a
//    WARN and the install goes on; no application state: WARN, no stop, no restore);
// 5. progress ("desktop", "installing desktop update {version}"); swap the staged tree in
//    on a blocking thread: success -> Installed (the backend stays stopped); failure ->
//    the previous installation stays or is put back, the backend is started again,
//    Failed "install failed: {s}".
// The caller holds the operation guard for the whole call.
ApplyOutcome apply_update_noninteractive(const framework::AppHandle& app, UpdateRecord update,
                                         const Progress& progress);
ApplyOutcome apply_update_noninteractive(const ApplyEnv& env, UpdateRecord update, const Progress& progress);

// The release notes in the update question: trimmed (Unicode white space); empty ->
// `app_update.prompt`; else `app_update.prompt_with_notes` with the first 800
// characters of the notes, followed by "\n…" only when the notes were longer.
std::string format_update_prompt(std::string_view current, std::string_view new_version, std::string_view notes);

// The number of characters (code points) of the notes shown in the prompt.
inline constexpr std::size_t PROMPT_NOTES_LIMIT = 800;

// The error dialog of the tray's desktop update flow, titled `update.check_failed_title`
// whatever failed; returns when it is closed. Not on the main thread.
void show_error(const framework::AppHandle& app, std::string message);

}  // namespace app_update
