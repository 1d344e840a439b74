#include "lib/run.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "framework/start_refusal.h"
#include "korvane/build_config.h"
#include "logging/log.h"
#include "platform/ownership.h"
#include "platform/paths.h"
#include "shutdown/shutdown.h"
#include "startup/setup.h"
#include "util/file_util.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::lib";
}

namespace lib {

namespace {

// Who a start refused before the application context exists notifies as: the manifest's
// identifier and product name.
framework::RefusalSender sender_before_context() { return {build_config::APP_IDENTIFIER, "Korvane Vantor"}; }

[[noreturn]] void abort_with(const std::string& line, const framework::RefusalSender& sender) {
  framework::report_refused_start(LOG_TARGET, line, sender);
  logging::flush();
  std::abort();
}

// Blocked before any thread exists, so that every thread inherits the mask and only the
// signal watcher (sigwait) takes them.
void block_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace

util::Status data_dir_is_ours() {
  const auto dir = platform::data_dir_no_handle();
  if (!dir) return {};
  // Made first when missing, so that it is ours from the start: another account cannot
  // slip one in between the check and the first use. A failure shows in the check (or
  // later, where the directory is needed).
  (void)util::create_dir_all(*dir);
  return platform::check_ours(*dir);
}

std::optional<settings::Backend> backend_override(const cli::Cli& cli) {
  if (!cli.use_vantor) return std::nullopt;
  switch (cli.vantor_channel) {
    case cli::VantorChannelArg::Stable:
      return settings::Backend::VantorStable;
    case cli::VantorChannelArg::Beta:
      return settings::Backend::VantorBeta;
  }
  return std::nullopt;
}

std::vector<std::unique_ptr<framework::Plugin>> default_plugins() {
  std::vector<std::unique_ptr<framework::Plugin>> list;
  list.push_back(framework::plugins::shell());
  list.push_back(framework::plugins::notification());
  list.push_back(framework::plugins::process());
  list.push_back(framework::plugins::dialog());
  list.push_back(framework::plugins::updater());
  list.push_back(framework::plugins::autostart({AUTOSTART_ARG}));
  framework::SingleInstanceOptions single_instance;
  // A start during an exit waits for it to end: no longer than the exit can take.
  single_instance.exit_wait = korvane::shutdown::longest_exit();
  // Blocked by run (block_signals): Ctrl-C, SIGTERM or the session's end stop the wait.
  single_instance.stop_signals = {SIGINT, SIGTERM, SIGHUP};
  list.push_back(framework::plugins::single_instance(korvane::shutdown::on_second_instance, single_instance));
  return list;
}

void run(cli::Cli cli) { run(std::move(cli), RunSeams{}); }

void run(cli::Cli cli, RunSeams seams) {
  block_signals();
  // The data directory must be ours before anything in it is opened, run or read: the
  // log file included, so a refusal goes to the console (and the notification) only.
  const util::Status ours = data_dir_is_ours();
  std::optional<std::filesystem::path> logs_dir;
  if (ours) {
    if (auto data_dir = platform::data_dir_no_handle()) logs_dir = *data_dir / "logs";
  }
  logging::init_logging(std::move(logs_dir));
  if (!ours)
    framework::end_refused_start(LOG_TARGET, fmt::format("Refusing to use the data directory: {}", ours.error()),
                                 sender_before_context(), NOT_OURS_STATUS);
  LOG_INFO("Starting Korvane Vantor");
  LOG_INFO("CLI args: {}", cli::debug_text(cli));

  const std::optional<settings::Backend> override_backend = backend_override(cli);
  const bool no_open_dashboard = cli.no_open_dashboard;

  framework::Builder builder;
  for (auto& plugin : seams.plugins ? seams.plugins() : default_plugins()) builder.plugin(std::move(plugin));
  builder.setup([override_backend, no_open_dashboard](const framework::AppHandle& app) {
    return startup::setup(app, override_backend, no_open_dashboard);
  });

  auto make_context = seams.make_context ? seams.make_context : [] { return run::inner(manifest::embedded_assets()); };
  std::optional<util::Result<manifest::Context>> context;
  auto started = framework::run_on_thread_with_stack("app-context", framework::CONTEXT_THREAD_STACK, [&] {
    try {
      context = make_context();
    } catch (const std::exception& e) {
      context = util::fail(std::string("panicked: ") + e.what());
    } catch (...) {
      context = util::fail("panicked: unknown exception");
    }
  });
  if (!started)
    abort_with(fmt::format("unable to create thread with 8MiB stack: {}", started.error()), sender_before_context());
  if (!context || !*context) {
    std::string why = context ? fmt::format("{:#}", context->error()) : "no result";
    framework::end_refused_start(LOG_TARGET,
                                 fmt::format("the generated application context failed during creation: {}", why),
                                 sender_before_context(), CONTEXT_FAILED_STATUS);
  }

  auto shared_context = std::make_shared<const manifest::Context>(std::move(**context));
  auto app = builder.build(shared_context);
  if (!app)
    abort_with(fmt::format("error while building the Korvane Vantor application: {:#}", app.error()),
               framework::RefusalSender::of(*shared_context));
  // A lost display ends the process from inside the toolkit, where the event loop can
  // take no exit request any more: the exit runs right there.
  app->handle().set_emergency_hook([handle = app->handle()] { korvane::shutdown::exit_without_loop(handle); });
  app->run(korvane::shutdown::on_run_event);
}

}  // namespace lib
