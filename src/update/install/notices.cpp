/*
 * Builds the translated repair notices and shows them as notifications, choosing the hint from the
 * repair counter kept on disk beside the tree.
 */
#include "update/install/notices.h"

#include "framework/app_handle.h"
#include "i18n/i18n.h"
#include "logging/log.h"
#include "platform/health/health.h"
#include "platform/python_env/env.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::update::install";
}

namespace update::install {

std::string repair_hint(const std::filesystem::path& python_parent, bool retry) {
  if (retry) return i18n::t("update.repair_hint_retry");
  const std::string path = util::plain(python_parent / platform::python_env::USER_TREE_DIR);
  return i18n::t_with("update.repair_hint_delete_tree", {{"path", path}});
}

void notify_repair_needed(const framework::AppHandle& app, const std::string& body) {
  // A notice that cannot be shown is only logged, so callers go on as if it had been.
  if (auto shown = app.notification().show(i18n::t("update.repair_failed_title"), body); !shown)
    LOG_WARN("Failed to show the Korvane repair notification: {}", shown.error());
}

void notify_repair_incomplete(const framework::AppHandle& app, const std::filesystem::path& python_parent) {
  // The counter is read afresh on each call. With a budget of 2, a count of 1 still gives the hint
  // to retry, while 2 gives the one to delete the tree.
  const std::uint32_t repairs = platform::health::read_counter(python_parent / platform::health::REPAIR_COUNT_FILE);
  const std::string hint = repair_hint(python_parent, repairs < platform::health::REPAIR_BUDGET);
  notify_repair_needed(app, i18n::t_with("update.repair_incomplete", {{"hint", hint}}));
}

}  // namespace update::install
