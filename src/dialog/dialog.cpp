/*
 * Runs each dialog in a blocking task and joins it, so the caller waits while another thread holds
 * the dialog. Both functions turn the main thread away before they spawn anything.
 */
#include "dialog/dialog.h"

#include "framework/services.h"
#include "logging/log.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::dialog";
}

namespace dialog {

void notice(const framework::AppHandle& app, std::string title, std::string message, Kind kind) {
  if (app.on_main_thread()) {
    LOG_WARN("Dialog \"{}\" not shown: dialogs are refused on the main thread", title);
    return;
  }
  // The strings move into the task only here, after the refusal above has had its use of the
  // title.
  auto task = app.spawn_blocking([app, title = std::move(title), message = std::move(message), kind] {
    // The dialog's own result is of no interest.
    (void)app.dialog().message(title, message, kind);
  });
  (void)task.join();  // a failed task is ignored as well
}

bool confirm(const framework::AppHandle& app, std::string title, std::string message, std::string ok_label,
             std::string cancel_label) {
  if (app.on_main_thread()) {
    LOG_WARN("Dialog \"{}\" not shown: dialogs are refused on the main thread", title);
    return false;
  }
  auto task = app.spawn_blocking([app, title = std::move(title), message = std::move(message),
                                  ok_label = std::move(ok_label), cancel_label = std::move(cancel_label)] {
    auto answer = app.dialog().ask(title, message, ok_label, cancel_label);
    return answer.value_or(false);
  });
  auto result = task.join();
  // Two layers can fail: the task's own value_or covers the dialog, this one covers a task that
  // gave no result.
  return result.value_or(false);
}

}  // namespace dialog
