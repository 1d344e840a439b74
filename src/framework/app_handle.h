// The desktop framework layer's application handle. Cheap to copy (one shared pointer);
// every copy refers to the same application. It gives the manifest context, the path
// service, the state registry, tasks, the main thread, exit and restart, and the
// services (shell, notifications, dialogs, autostart, updater).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <typeindex>
#include <utility>

#include "framework/autostart.h"
#include "framework/process_info.h"
#include "framework/services.h"
#include "framework/ui_backend.h"
#include "manifest/manifest.h"
#include "runtime/runtime.h"
#include "util/error.h"

namespace framework {

namespace detail {
struct AppCore;
}

// The environment variable that replaces the resource directory (packaging, tests).
inline constexpr const char* RESOURCE_DIR_ENV = "KORVANE_DESKTOP_RESOURCE_DIR";

// Where the application's directories are. Nothing is cached: every call resolves again
// from the environment. Nothing is created here.
class PathService {
 public:
  explicit PathService(std::string identifier) : identifier_(std::move(identifier)) {}

  // ${XDG_DATA_HOME (when absolute) or $HOME/.local/share}/<identifier>; the same
  // function as platform::data_dir_no_handle. Fails when there is no home directory.
  util::Result<std::filesystem::path> app_data_dir() const;
  // The same directory as app_data_dir on Linux.
  util::Result<std::filesystem::path> app_local_data_dir() const;
  // KORVANE_DESKTOP_RESOURCE_DIR when set and not empty, else the executable's directory
  // joined with build_config::RESOURCE_DIR_REL, normalised.
  util::Result<std::filesystem::path> resource_dir() const;

 private:
  std::string identifier_;
};

class AppHandle {
 public:
  // A handle for the given context, which must not be null (the application assembly
  // and tests make one). The calling thread counts as the main thread until a backend
  // is attached. The executable and arguments are resolved here, once.
  static AppHandle create(std::shared_ptr<const manifest::Context> context);

  const manifest::Context& context() const;
  const std::shared_ptr<const manifest::Context>& context_ptr() const;
  const PathService& path() const;
  // The package information's version in its text form: "1.1.3".
  std::string version() const;

  // --- state registry ------------------------------------------------------------------
  // Registers the state of type T once; false (and nothing changes) when a T is already
  // registered, or for a null pointer.
  template <class T>
  bool manage(std::shared_ptr<T> state) const {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
  }
  // The registered T, or null while none is registered.
  template <class T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(try_state_erased(std::type_index(typeid(T))));
  }

  // --- tasks -------------------------------------------------------------------------
  // runtime::spawn: a detached, tracked task.
  std::stop_source spawn(std::string name, std::function<void(std::stop_token)> fn) const {
    return runtime::spawn(std::move(name), std::move(fn));
  }
  // runtime::spawn_blocking: a blocking call on a thread of its own.
  template <class F>
  auto spawn_blocking(F&& fn) const {
    return runtime::spawn_blocking(std::forward<F>(fn));
  }

  // --- main thread -------------------------------------------------------------------
  // Queues `fn` for the main thread; from any thread, never waits. Work posted before a
  // backend is attached is handed to it, in order, when it is.
  void post_main(std::function<void()> fn) const;
  bool on_main_thread() const;

  // --- process -----------------------------------------------------------------------
  // Asks the loop to exit with the code (from any thread): ExitRequested(code) reaches
  // the run-event handler; unless it prevents the exit, Exit follows and the process ends
  // with _exit(code) after the logs are flushed.
  void exit(int code) const;
  // Sets the restart intent (sticky: a later exit(0) keeps it) and asks for exit(0), so
  // the exit path runs in full; after Exit the executable resolved at start is exec'd
  // with the same arguments. From any thread but the main one this call never returns
  // (the thread waits until the image is replaced); on the main thread it returns.
  void restart() const;
  bool restart_requested() const;
  // Whether the exit has begun: from the first exit request on (exit, restart, before the
  // run-event handler sees it), a failed setup hook, or an end the loop cannot take
  // (mark_exit_begun).
  // Never cleared. Takes no lock; any thread.
  bool exit_begun() const;
  // Marks the exit as begun without an exit request: for an end that the loop can no
  // longer take (the lost display).
  void mark_exit_begun() const;
  // The executable and arguments resolved at start.
  const ProcessInfo& process() const;

  // --- services ----------------------------------------------------------------------
  ShellService& shell() const;
  NotificationService& notification() const;
  DialogService& dialog() const;
  AutostartService& autostart() const;
  UpdaterService& updater() const;

  // --- emergency hook ----------------------------------------------------------------
  // A hook for a sudden end the loop cannot report (the gtk backend's lost display),
  // called on the thread that noticed it (the main thread, whose loop is dead by then):
  // it must not wait for the main thread, and ends within a bounded time (the
  // application's exit sequence). Replaces an earlier hook.
  void set_emergency_hook(std::function<void()> hook) const;
  void run_emergency_hook() const;

  // --- framework internals (the builder and the backends) ----------------------------
  // Attaches the backend once; false when one is attached already.
  bool attach_backend(std::shared_ptr<UiBackend> backend) const;
  // The attached backend, or null.
  std::shared_ptr<UiBackend> backend() const;
  // Work for the end of the run, after Exit and before the process ends (or execs), on
  // the main thread, in registration order.
  void add_exit_hook(std::function<void()> hook) const;
  void run_exit_hooks() const;

  // Whether both handles refer to the same application.
  bool same_app(const AppHandle& other) const { return inner_ == other.inner_; }

 private:
  explicit AppHandle(std::shared_ptr<detail::AppCore> inner) : inner_(std::move(inner)) {}
  bool manage_erased(std::type_index type, std::shared_ptr<void> state) const;
  std::shared_ptr<void> try_state_erased(std::type_index type) const;

  std::shared_ptr<detail::AppCore> inner_;
};

}  // namespace framework
