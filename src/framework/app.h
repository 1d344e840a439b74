// Assembling and running the application: plugins, the setup hook, the build, the loop
// and its run events.
//
//   framework::Builder builder;
//   builder.plugin(framework::plugins::shell()) ... .setup(hook);
//   auto app = builder.build(context);      // plugins initialised in order; the backend chosen
//   app->run(on_run_event);                 // never returns
//
// Run events reach the handler on the main thread: Ready (after the setup hook ran),
// ExitRequested{code, prevent_exit()} for every exit(code), and Exit once, just before the
// loop ends. Then the exit hooks run, the logs are flushed and the process ends with
// _exit(code), or, with a restart asked for, execs the executable resolved at start. The
// exit has begun (AppHandle::exit_begun) before the handler sees the first
// ExitRequested, and stays begun when the handler puts the exit off; a failed setup hook
// begins it too.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.h"
#include "framework/single_instance.h"
#include "framework/ui_backend.h"
#include "util/error.h"

namespace framework {

class RunEvent {
 public:
  enum class Kind { Ready, ExitRequested, Exit };

  static RunEvent ready() { return RunEvent(Kind::Ready, 0); }
  static RunEvent exit_requested(int code) { return RunEvent(Kind::ExitRequested, code); }
  static RunEvent exit(int code) { return RunEvent(Kind::Exit, code); }

  Kind kind() const { return kind_; }
  // The exit code (ExitRequested and Exit).
  int code() const { return code_; }
  // ExitRequested only: the exit is put off; the loop goes on.
  void prevent_exit() {
    if (kind_ == Kind::ExitRequested) prevented_ = true;
  }
  bool exit_prevented() const { return prevented_; }

 private:
  RunEvent(Kind kind, int code) : kind_(kind), code_(code) {}
  Kind kind_;
  int code_;
  bool prevented_ = false;
};

using RunEventHandler = std::function<void(const AppHandle& app, RunEvent& event)>;
using SetupHook = std::function<util::Status(const AppHandle& app)>;

// A plugin: initialised in registration order by the build. The inits of every plugin
// but the single instance run in a second start too, before it hands over: they must
// have no side effects (no file written, no connection, no tray). An error fails the
// build.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual util::Status init(const AppHandle& app) = 0;
};

namespace plugins {

// 1: opening URLs and folders (AppHandle::shell).
std::unique_ptr<Plugin> shell();
// 2: notifications (AppHandle::notification).
std::unique_ptr<Plugin> notification();
// 3: exit and restart; fails when the executable could not be resolved at start.
std::unique_ptr<Plugin> process();
// 4: dialogs (AppHandle::dialog).
std::unique_ptr<Plugin> dialog();
// 5: the updater, configured from the manifest's plugin settings (one endpoint, a
//    verification key in the manifest's form).
std::unique_ptr<Plugin> updater();
// 6: launch at login (AppHandle::autostart) with the given launch arguments.
std::unique_ptr<Plugin> autostart(std::vector<std::string> launch_args);
// 7: single instance. A second start hands its working directory and arguments over and
//    ends the process with _exit(0) after flushing the logs; the first listens and calls
//    `callback` on a task for each later start; at exit it removes its socket. Once its
//    exit has begun (AppHandle::exit_begun) the first takes no hand-over: a later start
//    waits for it to end (at most `options.exit_wait`) and runs as the primary. A start
//    that can be neither (see single_instance.h) says "Single instance: {why}; not
//    starting, so that two instances never run at once" as every refused start does
//    (framework/start_refusal.h: ERROR, standard error, a notification) and ends with
//    _exit(1). A wait that one of `options.stop_signals` ended is said at INFO and on
//    standard error ("Single instance: received SIGINT while waiting for the running
//    instance to end; stopped waiting, not starting"), without a notification, and ends
//    with _exit(1).
std::unique_ptr<Plugin> single_instance(SingleInstanceCallback callback, SingleInstanceOptions options = {});

}  // namespace plugins

// The exit status of a process whose setup hook failed.
inline constexpr int SETUP_FAILED_STATUS = 1;

// How a loop ended (App::run_loop).
struct RunOutcome {
  int code = 0;
  bool restart = false;
};

class App {
 public:
  const AppHandle& handle() const { return handle_; }

  // Runs the loop on the calling thread until Exit; then runs the exit hooks and
  // returns. An error from the setup hook ends the loop with that error (it is fatal to
  // `run`). For tests; the application uses `run`.
  util::Result<RunOutcome> run_loop(RunEventHandler on_event);

  // run_loop, then the end of the process: the logs are flushed and the process ends
  // with _exit(code), or execs the executable for a restart (on failure: ERROR
  // "Failed to restart: {}" and _exit(1)). A setup error is said as every refused start
  // does ("error while running the setup hook: {chain}"; framework/start_refusal.h), the
  // exit hooks run, and the process ends with SETUP_FAILED_STATUS.
  [[noreturn]] void run(RunEventHandler on_event);

 private:
  friend class Builder;
  App(AppHandle handle, SetupHook setup) : handle_(std::move(handle)), setup_(std::move(setup)) {}
  AppHandle handle_;
  SetupHook setup_;
};

class Builder {
 public:
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  // Uses this backend instead of choosing one (tests).
  Builder& backend(std::shared_ptr<UiBackend> backend);

  // Makes the handle, initialises the plugins in registration order (the first error
  // fails the build: "failed to initialise the <name> plugin: ..."), then chooses the
  // backend (logged at INFO) and attaches it.
  util::Result<App> build(std::shared_ptr<const manifest::Context> context);

  // The registered plugins' names, in order.
  std::vector<std::string> plugin_names() const;

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  std::shared_ptr<UiBackend> backend_;
};

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it. The error is
// the system's when the thread cannot be created.
util::Status run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes, std::function<void()> fn);

// 8 MiB: the stack of the thread that builds the application context.
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8'388'608;

}  // namespace framework
