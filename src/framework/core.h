// The shared core behind every copy of an AppHandle. Internal to the framework layer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "framework/app_handle.h"
#include "framework/autostart.h"
#include "framework/process_info.h"
#include "framework/services.h"
#include "framework/ui_backend.h"

namespace framework::detail {

// Services hold a reference to this object, so it must stay at one address; copying is deleted for
// that reason.
struct AppCore {
  explicit AppCore(std::shared_ptr<const manifest::Context> ctx);
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;

  std::shared_ptr<UiBackend> get_backend() const;

  // Must stay ahead of paths, whose initialiser reads the identifier through it.
  std::shared_ptr<const manifest::Context> context;
  PathService paths;
  ProcessInfo process;
  std::thread::id creator_thread;

  // Guards states.
  mutable std::mutex state_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // Guards backend and pending_posts together, so a task is either queued or sent to the backend.
  mutable std::mutex backend_mu;
  std::shared_ptr<UiBackend> backend;
  std::vector<std::function<void()>> pending_posts;  // until a backend is attached

  std::atomic<bool> restart_requested{false};
  std::atomic<bool> exit_begun{false};

  // Guards the emergency hook and the exit hooks.
  mutable std::mutex hooks_mu;
  std::function<void()> emergency_hook;
  std::vector<std::function<void()>> exit_hooks;

  // Declared last, so the members above exist when the services receive the core.
  ShellService shell{*this};
  NotificationService notification{*this};
  DialogService dialog{*this};
  AutostartService autostart;
  UpdaterService updater{*this};
};

}  // namespace framework::detail
