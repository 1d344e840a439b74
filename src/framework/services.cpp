/*
 * Forwards shell, notification and dialog calls to the desktop backend and returns its result. The
 * backend is fetched from the shared core on each call, so a service made before one is attached
 * works afterwards. The updater's settings come from the core's configuration and need no backend.
 */
#include "framework/services.h"

#include "framework/core.h"
#include "framework/opener.h"

namespace framework {

namespace {

constexpr std::string_view NO_BACKEND = "no desktop backend is attached yet";

}  // namespace

util::Status ShellService::open(const std::string& uri_or_path) const {
  // Checked first, so a bad target gets its own error even with no backend.
  if (auto st = check_open_target(uri_or_path); !st) return st;
  auto backend = core_.get_backend();
  if (!backend) return util::fail(std::string(NO_BACKEND));
  return backend->open(uri_or_path);
}

util::Status NotificationService::show(const std::string& title, const std::string& body) const {
  auto backend = core_.get_backend();
  if (!backend) return util::fail(std::string(NO_BACKEND));
  return backend->notify(title, body);
}

util::Status DialogService::message(const std::string& title, const std::string& text, MessageKind kind) const {
  auto backend = core_.get_backend();
  if (!backend) return util::fail(std::string(NO_BACKEND));
  if (backend->is_main_thread()) return util::fail("dialogs are refused on the main thread");
  return backend->message(title, text, kind);
}

util::Result<bool> DialogService::ask(const std::string& title, const std::string& text, const std::string& ok_label,
                                      const std::string& cancel_label) const {
  auto backend = core_.get_backend();
  if (!backend) return util::fail(std::string(NO_BACKEND));
  // Refusal is an error, not false, so callers can tell it from a declined question.
  if (backend->is_main_thread()) return util::fail("dialogs are refused on the main thread");
  return backend->ask(title, text, ok_label, cancel_label);
}

// The reference points into the core's configuration and must not outlive it.
const manifest::UpdaterSettings& UpdaterService::settings() const { return core_.context->config.plugins.updater; }

}  // namespace framework
