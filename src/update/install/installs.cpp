// The installs of update::UpdateChecker: the backend on its line, the core tool at a
// version or from its development branch, and the tree repair they share.
#include <utility>

#include <fmt/format.h>

#include "framework/app_handle.h"
#include "logging/log.h"
#include "manifest/manifest.h"
#include "platform/paths.h"
#include "platform/pip/pip.h"
#include "platform/python_env/env.h"
#include "update/checker.h"
#include "update/install/install.h"
#include "update/install/versions.h"

namespace {
constexpr std::string_view LOG_TARGET = "korvane_desktop::update::install";
}

namespace update {

namespace {

// The interpreter pip may install with: the user tree's, nothing else.
util::Result<platform::PythonChoice> install_target(const framework::AppHandle& app) {
  // Resolving and checking come before any network lookup or pip run in both callers, so a refused
  // interpreter ends the operation with nothing changed.
  auto python = platform::resolve_python(app);
  if (!python) return util::fail(std::move(python.error()));
  if (auto allowed = platform::pip::check_install_target(*python); !allowed) return util::fail(std::move(allowed.error()));
  return std::move(*python);
}

}  // namespace

// Settles interpreter and version once, then hands both to the recovery, so a retry after a repair
// asks pip for the same thing as the first attempt.
util::Status UpdateChecker::install_vantor(const framework::AppHandle& app, settings::Backend backend) const {
  auto python = install_target(app);
  if (!python) return util::fail(std::move(python.error()));
  LOG_INFO("Installing/upgrading korvane-vantor ({})", settings::display_name(backend));

  // The beta line skips the version lookup and leaves the choice to pip, which may then take a
  // pre-release.
  const bool allow_pre = backend == settings::Backend::VantorBeta;
  std::optional<std::string> pinned;
  if (!allow_pre) {
    // The stable line pins the exact version because "--upgrade" alone never goes down. With
    // 1.3.0b2 installed and 1.2.0 as the latest stable, "==1.2.0" brings the user back from the
    // beta, while an unpinned upgrade would keep it.
    auto latest = check_vantor(settings::Backend::VantorStable);
    if (latest) {
      pinned = std::move(*latest);
    } else {
      // A failed lookup does not stop the install: pinned stays empty and pip picks the version.
      LOG_WARN(
          "Could not resolve latest stable vantor version; falling back to unpinned upgrade (may not downgrade a "
          "beta): {}",
          latest.error());
    }
  }

  // Capturing by reference works because the recovery calls both lambdas before it returns and
  // keeps neither.
  return install::install_with_record_recovery(
      [&] { return install::run_vantor_install(*python, allow_pre, pinned); }, [&] { return repair_python_tree(app); },
      install::VANTOR_SUCCESS, install::VANTOR_FAILURE);
}

util::Status UpdateChecker::update_to(const framework::AppHandle& app, std::string_view version,
                                      settings::ReleaseChannel channel) const {
  auto python = install_target(app);
  if (!python) return util::fail(std::move(python.error()));

  // Either condition is enough: on the Dev channel the version argument is ignored, and the "dev"
  // version text selects the branch on any channel.
  if (channel == settings::ReleaseChannel::Dev || version == install::DEV_TARGET) {
    // The URL is fetched once, outside the attempt, so its failure is returned without a pip run
    // or a repair.
    auto archive = manifest::dev_archive_url();
    if (!archive) return util::fail(std::move(archive.error()));
    LOG_INFO("Installing Korvane from GitHub (dev channel)");
    return install::install_with_record_recovery([&] { return install::run_dev_install(*python, *archive); },
                                                 [&] { return repair_python_tree(app); }, install::DEV_SUCCESS,
                                                 install::DEV_FAILURE);
  }

  LOG_INFO("Updating Korvane to version {}", version);
  // The lambda holds the caller's string view, so the text behind version must live until this
  // call returns.
  return install::install_with_record_recovery([&] { return install::run_korvane_install(*python, version); },
                                               [&] { return repair_python_tree(app); }, install::KORVANE_SUCCESS,
                                               install::KORVANE_FAILURE);
}

util::Status UpdateChecker::repair_python_tree(const framework::AppHandle& app) const {
  LOG_INFO("Repairing the Korvane install by re-copying the bundled Python tree");
  // The copy runs on a blocking thread, but this call still waits for it, so the second pip
  // attempt cannot start before the tree is back in place. The task gets its own copy of app.
  return install::run_blocking("Bundled-Python refresh task panicked or was cancelled", [app] {
    return platform::python_env::ensure_user_python(app, platform::python_env::RefreshReason::Repair);
  });
}

}  // namespace update
