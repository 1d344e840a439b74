// The shared application state: one per process, created by setup, registered with the
// framework's state registry and held by every handler, task and control connection
// until the process ends.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "daemon/daemon_manager.h"
#include "framework/app_handle.h"
#include "settings/settings.h"
#include "update/checker.h"
#include "util/error.h"

// The settings behind a reader-writer lock. Runtime tasks may block on it; code on the
// main thread takes it only for short reads and writes that never wait on the main thread.
class SettingsLock {
 public:
  explicit SettingsLock(settings::Settings value) : value_(std::move(value)) {}

  class ReadGuard {
   public:
    explicit ReadGuard(const SettingsLock& lock) : lock_(lock.mutex_), value_(lock.value_) {}
    const settings::Settings& operator*() const { return value_; }
    const settings::Settings* operator->() const { return &value_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    const settings::Settings& value_;
  };

  class WriteGuard {
   public:
    explicit WriteGuard(SettingsLock& lock) : lock_(lock.mutex_), value_(lock.value_) {}
    settings::Settings& operator*() const { return value_; }
    settings::Settings* operator->() const { return &value_; }

   private:
    std::unique_lock<std::shared_mutex> lock_;
    settings::Settings& value_;
  };

  ReadGuard read() const { return ReadGuard(*this); }
  WriteGuard write() { return WriteGuard(*this); }
  // A copy taken under the read lock.
  settings::Settings snapshot() const { return *read(); }

 private:
  mutable std::shared_mutex mutex_;
  settings::Settings value_;
};

// The installed versions as the last detection that ran to its end found them (the
// start-up's, a status's, an update check's, the tray's). An absent value: no detection
// has ended yet; a present none: the last one found nothing installed. Any thread.
class KnownVersions {
 public:
  using Known = std::optional<std::optional<std::string>>;

  void set_korvane(std::optional<std::string> version);
  void set_vantor(std::optional<std::string> version);
  Known korvane() const;
  Known vantor() const;

 private:
  mutable std::mutex mutex_;
  Known korvane_;
  Known vantor_;
};

struct AppState {
  korvane::daemon::DaemonManager daemon;
  std::shared_ptr<update::UpdateChecker> update_checker;
  // The operation guard's flag (control::ops::UpdateGuard), false at start.
  std::shared_ptr<std::atomic<bool>> update_in_progress;
  SettingsLock settings;
  KnownVersions known_versions{};

  // Loads the settings, creates the backend process manager and the update checker.
  static util::Result<std::shared_ptr<AppState>> create(const framework::AppHandle& app);
};
