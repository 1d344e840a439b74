/*
 * Assembles the application and carries it from plugin initialisation to the end of the process.
 * Builder::build makes the shared handle, lets the plugins act on it and attaches a desktop
 * backend; App::run_loop then turns that backend's loop events into the setup hook and run events.
 * App::run wraps the loop and leaves through _exit or a replaced process image, so log lines must
 * be flushed explicitly before each way out. The last part runs a function on a thread with a
 * chosen stack size and waits for it.
 */
#include "framework/app.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>

#include "framework/autostart.h"
#include "framework/process_info.h"
#include "framework/start_refusal.h"
#include "framework/ui_choice.h"
#include "framework/updater/install.h"
#include "logging/log.h"
#include "runtime/runtime.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::framework::app";
}

namespace framework {

namespace {

// Adapts a name and a function to the Plugin interface. A null function counts as success, so
// plugins without any set-up still appear in the list of names.
class SimplePlugin final : public Plugin {
 public:
  SimplePlugin(std::string name, std::function<util::Status(const AppHandle&)> init)
      : name_(std::move(name)), init_(std::move(init)) {}
  std::string_view name() const override { return name_; }
  util::Status init(const AppHandle& app) override { return init_ ? init_(app) : util::Status{}; }

 private:
  std::string name_;
  std::function<util::Status(const AppHandle&)> init_;
};

// Rethrows the exception to learn its type, because an exception_ptr cannot be inspected directly.
// Anything not derived from std::exception gets a fixed text.
std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

// --- plugins -----------------------------------------------------------------------

namespace plugins {

std::unique_ptr<Plugin> shell() { return std::make_unique<SimplePlugin>("shell", nullptr); }

std::unique_ptr<Plugin> notification() { return std::make_unique<SimplePlugin>("notification", nullptr); }

std::unique_ptr<Plugin> process() {
  return std::make_unique<SimplePlugin>("process", [](const AppHandle& app) -> util::Status {
    // The error was recorded when the process information was gathered; it surfaces here so that
    // the build fails early rather than a later restart.
    if (app.process().error) return util::fail(*app.process().error);
    return {};
  });
}

std::unique_ptr<Plugin> dialog() { return std::make_unique<SimplePlugin>("dialog", nullptr); }

std::unique_ptr<Plugin> updater() {
  return std::make_unique<SimplePlugin>("updater", [](const AppHandle& app) -> util::Status {
    const auto& settings = app.context().config.plugins.updater;
    // This test must precede the endpoint count: a feed error returns success, whereas zero or two
    // endpoints, or a bad key, fail the whole build.
    if (settings.feed_error) {
      // The application runs on; the updater's checks report the error.
      LOG_ERROR("The desktop updater has no usable update feed: {}", *settings.feed_error);
      return util::Status{};
    }
    if (settings.endpoints.size() != 1)
      return util::fail(fmt::format("the updater needs exactly one endpoint, not {}", settings.endpoints.size()));
    if (auto st = manifest::check_pubkey(settings.pubkey); !st)
      return util::fail(std::move(st.error()).context("the updater's verification key is unusable"));
    return {};
  });
}

std::unique_ptr<Plugin> autostart(std::vector<std::string> launch_args) {
  // Only hands over the settings for launch at login. The arguments are copied out of the capture,
  // which leaves the function callable again.
  return std::make_unique<SimplePlugin>("autostart", [args = std::move(launch_args)](const AppHandle& app) {
    app.autostart().configure(AutostartConfig{app.context().config.identifier, app.context().package_info.name,
                                              app.process().executable, args});
    return util::Status{};
  });
}

namespace {

// A start that can neither be the primary nor hand over ends here: never two primaries
// for one data directory.
[[noreturn]] void refuse_to_run(const AppHandle& app, const std::string& detail) {
  end_refused_start(LOG_TARGET,
                    fmt::format("Single instance: {}; not starting, so that two instances never run at once", detail),
                    RefusalSender::of(app.context()), 1);
}

}  // namespace

std::unique_ptr<Plugin> single_instance(SingleInstanceCallback callback, SingleInstanceOptions options) {
  return std::make_unique<SimplePlugin>(
      "single-instance", [callback = std::move(callback), options](const AppHandle& app) -> util::Status {
        // Paths given in the options win. Otherwise they are derived from the identifier, and a
        // data directory that cannot be found is passed on as an empty optional, leaving the
        // decision to prepare_paths.
        util::Result<single_instance::Paths> paths = options.paths ? *options.paths : [&] {
          auto data_dir = app.path().app_data_dir();
          return single_instance::prepare_paths(app.context().config.identifier,
                                                data_dir ? std::optional(std::move(*data_dir)) : std::nullopt);
        }();
        if (!paths) refuse_to_run(app, fmt::format("{:#}", paths.error()));
        std::string message = single_instance::encode(single_instance::current_dir_text(), app.process().argv);
        // Both lambdas own copies of what they use, since they can be called long after this init
        // has returned.
        auto outcome = single_instance::start(
            *paths, options, message,
            [app, callback](single_instance::Message m) {
              if (callback) callback(app, std::move(m.args), std::move(m.cwd));
            },
            [app] { return app.exit_begun(); });
        // Only Alone and Listening let the build continue; the other outcomes end the process
        // inside their case, which is why those have no break.
        switch (outcome.kind) {
          case single_instance::Outcome::Kind::HandedOver:
            LOG_DEBUG("Handed over to the running instance; exiting");
            logging::flush();
            ::_exit(0);
          case single_instance::Outcome::Kind::Refused:
            refuse_to_run(app, outcome.detail);
          case single_instance::Outcome::Kind::Stopped:
            // A wait that the user ended: said, not notified.
            end_stopped_start(LOG_TARGET,
                              fmt::format("Single instance: {}; stopped waiting, not starting", outcome.detail), 1);
          case single_instance::Outcome::Kind::Alone:
            LOG_WARN("Single instance: {}; later starts cannot hand over to this one", outcome.detail);
            // Alone shares the exit hook below, so its outcome must carry a primary as well.
            [[fallthrough]];
          case single_instance::Outcome::Kind::Listening:
            // Also keeps the lock for the rest of the process.
            app.add_exit_hook([primary = outcome.primary] { primary->remove_socket(); });
            break;
        }
        return {};
      });
}

}  // namespace plugins

// --- Builder -----------------------------------------------------------------------

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  // The plugin must not be null: build and plugin_names call through the pointer without a test.
  plugins_.push_back(std::move(plugin));
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

Builder& Builder::backend(std::shared_ptr<UiBackend> backend) {
  backend_ = std::move(backend);
  return *this;
}

std::vector<std::string> Builder::plugin_names() const {
  std::vector<std::string> names;
  for (const auto& p : plugins_) names.emplace_back(p->name());
  return names;
}

util::Result<App> Builder::build(std::shared_ptr<const manifest::Context> context) {
  if (!context) return util::fail("no application context");
  AppHandle handle = AppHandle::create(std::move(context));
  // No desktop backend is attached yet, so an init cannot rely on one. With the single-instance
  // plugin registered, a second start that hands over leaves from within this loop and never gets
  // as far as choosing a backend.
  for (const auto& p : plugins_) {
    if (auto st = p->init(handle); !st)
      return util::fail(std::move(st.error()).context(fmt::format("failed to initialise the {} plugin", p->name())));
  }
  // A backend set on the builder takes precedence, and choose_backend is then not called.
  std::shared_ptr<UiBackend> backend = backend_ ? backend_ : choose_backend(handle);
  handle.attach_backend(std::move(backend));
  return App(std::move(handle), setup_);
}

// --- App ---------------------------------------------------------------------------

util::Result<RunOutcome> App::run_loop(RunEventHandler on_event) {
  auto backend = handle_.backend();
  if (!backend) return util::fail("no desktop backend is attached");
  bool setup_done = false;
  std::optional<util::Error> setup_error;
  RunOutcome outcome;
  // The callback's result steers the loop: true ends it, false keeps it going. It captures locals
  // by reference, which holds because run returns only once the loop is over.
  backend->run([&](const LoopEvent& ev) -> bool {
    if (ev.kind == LoopEvent::Kind::Ready) {
      // The flag keeps the setup hook to a single run even if Ready arrives again; the handler
      // would still see each Ready.
      if (!setup_done) {
        setup_done = true;
        if (setup_) {
          util::Status st;
          try {
            st = setup_(handle_);
          } catch (...) {
            // An exception becomes an ordinary error here, so it does not unwind through the
            // backend's loop and takes the same path as a returned failure.
            st = util::fail("the setup hook panicked: " + describe_exception(std::current_exception()));
          }
          if (!st) {
            // The process ends: no later start hands over to it any more.
            handle_.mark_exit_begun();
            setup_error = st.error();
            return true;
          }
        }
      }
      RunEvent ready = RunEvent::ready();
      if (on_event) on_event(handle_, ready);
      return false;
    }
    // Whoever asked (AppHandle::exit marks it too), the exit has begun before the
    // handler sees its first request.
    handle_.mark_exit_begun();
    // For exit code 3 the handler sees ExitRequested with 3 and, unless it prevents that, Exit
    // with 3, and the outcome's code becomes 3. When prevented, the outcome stays untouched and a
    // later request goes through the same steps.
    RunEvent requested = RunEvent::exit_requested(ev.code);
    if (on_event) on_event(handle_, requested);
    if (requested.exit_prevented()) return false;
    RunEvent exit = RunEvent::exit(ev.code);
    if (on_event) on_event(handle_, exit);
    outcome.code = ev.code;
    return true;
  });
  // Returns before the exit hooks, which are left to the caller in this case: run reports the
  // error first and runs them afterwards.
  if (setup_error) return util::fail(*setup_error);
  handle_.run_exit_hooks();
  // Read after the loop and the hooks, so a restart asked for during either still counts.
  outcome.restart = handle_.restart_requested();
  return outcome;
}

void App::run(RunEventHandler on_event) {
  auto outcome = run_loop(std::move(on_event));
  if (!outcome) {
    // A setup that cannot finish (a directory that cannot be made, say) is the user's to
    // fix: said and ended with status 1, not a crash.
    // Said before the exit hooks: until they have run, a later start is told that this
    // instance is exiting and waits for its end (the notification's wait included).
    report_refused_start(LOG_TARGET, fmt::format("error while running the setup hook: {:#}", outcome.error()),
                         RefusalSender::of(handle_.context()));
    handle_.run_exit_hooks();
    logging::flush();
    ::_exit(SETUP_FAILED_STATUS);
  }
  if (outcome->restart) {
    const ProcessInfo& info = handle_.process();
    LOG_INFO("Restarting {}", info.executable.native());
    // A successful exec never comes back and drops whatever is still buffered in memory, hence the
    // flush first.
    logging::flush();
    // Reaching the line after this one means that the exec failed.
    util::Error err = exec_image(info.executable, info.argv);
    LOG_ERROR("Failed to restart: {}", err);
    // After a desktop update: the previous installation goes back and starts instead.
    if (updater::restore_previous_installation()) {
      LOG_INFO("Restarting the previous installation {}", info.executable.native());
      logging::flush();
      // The path and arguments are the same as before; what differs is the installation now found
      // at that path.
      err = exec_image(info.executable, info.argv);
      LOG_ERROR("Failed to restart: {}", err);
    }
    logging::flush();
    ::_exit(1);
  }
  logging::flush();
  ::_exit(outcome->code);
}

// --- the big-stack thread ----------------------------------------------------------

namespace {

// What the new thread needs, passed as one pointer because pthread_create takes a single argument.
struct ThreadStart {
  std::string name;
  std::function<void()> fn;
};

void* thread_main(void* arg) {
  auto* start = static_cast<ThreadStart*>(arg);
  runtime::set_current_thread_name(start->name);
  // The function must not throw: an exception leaving a thread's start routine terminates the
  // process.
  start->fn();
  return nullptr;
}

}  // namespace

util::Status run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes, std::function<void()> fn) {
  pthread_attr_t attr;
  if (int rc = ::pthread_attr_init(&attr); rc != 0) return util::fail(util::Error::from_errno(rc));
  int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  // Lives on the caller's stack and is lent to the thread. That holds only because the join below
  // comes before this function returns; detaching the thread would leave it with a dangling
  // pointer.
  ThreadStart start{name, std::move(fn)};
  pthread_t thread;
  // Skipped when the stack size was refused, for example one below the system's minimum, so rc
  // keeps that first error. The attributes are destroyed on either path.
  if (rc == 0) rc = ::pthread_create(&thread, &attr, thread_main, &start);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return util::fail(util::Error::from_errno(rc));
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace framework
