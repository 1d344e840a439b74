// The services of the application handle that go through the desktop backend: opening
// URLs and folders (shell), notifications, dialogs, and the updater's place.
//
// Reach them through the handle: app.shell(), app.notification(), app.dialog(),
// app.updater(). Before a backend is attached (during the build) every call fails with
// "no desktop backend is attached yet".
#pragma once

#include <string>

#include "framework/ui_backend.h"
#include "manifest/manifest.h"
#include "util/error.h"

namespace framework {

namespace detail {
struct AppCore;
}

// Opens URLs and folders with the desktop's default application.
class ShellService {
 public:
  explicit ShellService(detail::AppCore& core) : core_(core) {}
  // A URL or an absolute folder, as one argument to the opener, detached; from any
  // thread, the main one included. The headless backend only records it.
  util::Status open(const std::string& uri_or_path) const;

 private:
  detail::AppCore& core_;
};

class NotificationService {
 public:
  explicit NotificationService(detail::AppCore& core) : core_(core) {}
  // Shows a desktop notification. Title and body are plain text: escaping for the
  // toolkit is the backend's job. Any thread.
  util::Status show(const std::string& title, const std::string& body) const;

 private:
  detail::AppCore& core_;
};

// Blocking message dialogs. Refused on the main thread, which would wait for itself:
// callers there spawn a task first.
class DialogService {
 public:
  explicit DialogService(detail::AppCore& core) : core_(core) {}
  // A message with one OK button; returns when it is closed.
  util::Status message(const std::string& title, const std::string& text, MessageKind kind) const;
  // A question; true only for the OK button, false for the cancel button or a closed
  // window.
  util::Result<bool> ask(const std::string& title, const std::string& text, const std::string& ok_label,
                         const std::string& cancel_label) const;

 private:
  detail::AppCore& core_;
};

// The updater's place in the handle. Checking the feed, verifying and installing come
// with the desktop self-update; for now it carries the manifest's updater settings,
// which the updater plugin checks at start.
class UpdaterService {
 public:
  explicit UpdaterService(detail::AppCore& core) : core_(core) {}
  const manifest::UpdaterSettings& settings() const;

 private:
  detail::AppCore& core_;
};

}  // namespace framework
