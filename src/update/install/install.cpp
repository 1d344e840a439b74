/*
 * Runs pip for the backend, the core tool or a development archive, and wraps such a run in a
 * single repair and retry. The run functions build an argument list and pass it to run_install,
 * which reports a pip run that ended badly as a normal result with a failing status. Only
 * install_with_record_recovery turns that status into an error, so calling a run function alone is
 * not enough to know that the install worked. The recovery takes its two steps as callables and
 * knows nothing of packages; the caller binds interpreter and arguments.
 */
#include "update/install/install.h"

#include <utility>

#include <fmt/format.h>

#include "logging/log.h"
#include "platform/pip/pip.h"
#include "update/checker.h"
#include "util/text.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::update::install";
}

namespace update::install {

namespace process = platform::process;

bool mentions_missing_record(std::string_view stderr_text) {
  for (std::string_view marker : RECORD_MARKERS) {
    if (stderr_text.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

util::Status install_with_record_recovery(const Attempt& attempt, const Repair& repair, std::string_view success_text,
                                          std::string_view failure_text) {
  auto first = attempt();
  if (!first) return util::fail(std::move(first.error()));
  if (first->status.success()) {
    LOG_INFO("{}", success_text);
    return {};
  }
  // The markers are plain ASCII, so lossy decoding of other bytes cannot hide them.
  if (!mentions_missing_record(util::lossy_utf8(first->stderr_bytes))) {
    return util::fail(fmt::format("{}: {}", failure_text, platform::pip::pip_output_report(*first)));
  }

  LOG_INFO("{}: missing RECORD file; repairing the Python tree", failure_text);
  if (auto repaired = repair(); !repaired) return util::fail(std::move(repaired.error()).context("Korvane repair failed"));

  // The same callable runs again, so it must not use up what it captured on its first call.
  auto second = attempt();
  if (!second) return util::fail(std::move(second.error()));
  if (second->status.success()) {
    LOG_INFO("{} (after repairing the Python tree)", success_text);
    return {};
  }
  return util::fail(fmt::format("{}: {}", failure_text, platform::pip::pip_output_report(*second)));
}

// With allow_pre false and pinned "1.4.0" the result is "--upgrade", "korvane-vantor==1.4.0"; with
// allow_pre true and no pin it is "--upgrade", "--pre", "korvane-vantor".
std::vector<std::string> vantor_install_args(bool allow_pre, const std::optional<std::string>& pinned) {
  std::vector<std::string> args{"--upgrade"};
  if (allow_pre) args.emplace_back("--pre");
  if (pinned) {
    args.push_back(fmt::format("{}=={}", VANTOR_PACKAGE, *pinned));
  } else {
    args.emplace_back(VANTOR_PACKAGE);
  }
  return args;
}

namespace {

util::Result<process::Output> run_install(const platform::PythonChoice& python, const std::vector<std::string>& args) {
  auto command = platform::pip::pip_command(python);
  if (!command) return util::fail(std::move(command.error()));
  command->args(args);
  return util::with_context(platform::pip::run_pip(std::move(*command)), "Failed to run pip install");
}

}  // namespace

util::Result<process::Output> run_vantor_install(const platform::PythonChoice& python, bool allow_pre,
                                                 const std::optional<std::string>& pinned) {
  return run_install(python, vantor_install_args(allow_pre, pinned));
}

util::Result<process::Output> run_korvane_install(const platform::PythonChoice& python, std::string_view version) {
  // An exact "==" requirement makes pip replace whatever other version is installed, a newer one
  // included, so "--upgrade" is not needed.
  return run_install(python, {fmt::format("{}=={}", KORVANE_PACKAGE, version)});
}

util::Result<process::Output> run_dev_install(const platform::PythonChoice& python, std::string_view archive_url) {
  // The flag makes pip reinstall even when the archive carries the version number that is already
  // installed.
  return run_install(python, {"--force-reinstall", std::string(archive_url)});
}

}  // namespace update::install
