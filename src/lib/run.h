// The application role: logging, the framework with its seven plugins and the setup
// hook, the application context on a thread of its own, the build, and the event loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "cli/cli.h"
#include "framework/app.h"
#include "manifest/manifest.h"
#include "settings/settings.h"
#include "util/error.h"

namespace lib {

// The exit status of a start refused because the data directory is not ours.
inline constexpr int NOT_OURS_STATUS = 1;
// The exit status of a start whose application context failed.
inline constexpr int CONTEXT_FAILED_STATUS = 101;

// Makes the data directory when it is missing, then checks that it and the entries the
// program trusts in it are ours (platform::check_ours). No data directory passes: there
// is nothing to trust.
util::Status data_dir_is_ours();

// None unless --use-vantor is given; then the backend of --vantor-channel (stable ->
// vantor_stable, beta -> vantor_beta).
std::optional<settings::Backend> backend_override(const cli::Cli& cli);

// The launch argument of the login item.
inline constexpr const char* AUTOSTART_ARG = "--no-open-dashboard";

// The seven plugins in registration (and initialisation) order: shell, notification,
// process, dialog, updater, autostart, single instance.
std::vector<std::unique_ptr<framework::Plugin>> default_plugins();

// What tests may replace.
struct RunSeams {
  // Builds the application context; by default run::inner(manifest::embedded_assets()).
  std::function<util::Result<manifest::Context>()> make_context;
  // The plugins; by default default_plugins().
  std::function<std::vector<std::unique_ptr<framework::Plugin>>()> plugins;
};

// Never returns: the process ends from the event loop (or a second start ends during
// the build with status 0). Blocks SIGINT, SIGTERM and SIGHUP in every thread (the
// signal watcher takes them, and before it a start's wait for a running instance) and
// ignores SIGPIPE before anything else.
// Failures, each said as every refused start is (framework/start_refusal.h: ERROR,
// standard error, a notification): a data directory that is not ours -> "Refusing to
// use the data directory: <reason>", no log file, exit status 1, before anything else;
// the context thread cannot be created -> abort after "unable to create thread with 8MiB
// stack: <error>"; the context fails -> exit status 101; the build fails -> abort after
// the line naming the build failure.
[[noreturn]] void run(cli::Cli cli);
[[noreturn]] void run(cli::Cli cli, RunSeams seams);

}  // namespace lib
