// The notices that tell the user that the private Python tree is damaged and could not
// be repaired, with a hint on what to do: reopen the app (another repair is allowed) or
// delete the tree (the repair budget is spent).
#pragma once

#include <filesystem>
#include <string>

namespace framework {
class AppHandle;
}

namespace update::install {

// With `retry`: the text of update.repair_hint_retry. Without: update.repair_hint_delete_tree
// with {path} = the user tree (<python_parent>/python) in its plain form.
std::string repair_hint(const std::filesystem::path& python_parent, bool retry);

// A notification titled update.repair_failed_title with the given body. When it cannot
// be shown: WARN "Failed to show the Korvane repair notification: {}".
void notify_repair_needed(const framework::AppHandle& app, const std::string& body);

// update.repair_incomplete with {hint} = repair_hint(python_parent, retry while the repair
// counter in python_parent/.repair-count is below 2), shown with notify_repair_needed.
void notify_repair_incomplete(const framework::AppHandle& app, const std::filesystem::path& python_parent);

}  // namespace update::install
