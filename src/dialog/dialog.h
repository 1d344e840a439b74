// Native message dialogs for the tray's interactive flows. Both calls block the calling
// task until the user has answered; neither reports an error: a dialog that cannot be
// shown makes `notice` return at once and `confirm` answer false (the cancel path).
//
// Dialogs are refused on the main thread (it would wait for itself): callers there
// spawn a task first. Hold no lock across a dialog. Titles and messages are plain text,
// shown as written (never as a format string, never as markup).
#pragma once

#include <string>

#include "framework/app_handle.h"
#include "framework/ui_backend.h"

namespace dialog {

using Kind = framework::MessageKind;

// A message with one OK button; returns when it is closed.
void notice(const framework::AppHandle& app, std::string title, std::string message, Kind kind);

// A question with the OK button (`ok_label`) and the cancel button (`cancel_label`):
// true only for OK; the cancel button, a closed window or any failure give false.
bool confirm(const framework::AppHandle& app, std::string title, std::string message, std::string ok_label,
             std::string cancel_label);

}  // namespace dialog
