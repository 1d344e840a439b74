/*
 * Turns an installed version and the checker's latest version into one ComponentUpdate, and that
 * status into an InstallAction. Both components take the same path: detect comes first, undetected
 * or check_failed ends it early, and compare judges two known versions. The overloads taking
 * AppState supply its checker and the real detector. install_action tells the outcomes apart by
 * which fields are set, so each early exit must keep its own pattern of installed, latest and
 * error.
 */
#include "control/update_check/update_check.h"

#include <utility>

#include "framework/app_handle.h"
#include "runtime/runtime.h"
#include "state/app_state.h"
#include "update/checker.h"
#include "update/install/install.h"
#include "update/install/versions.h"
#include "update/version.h"

namespace control::update_check {

using protocol::ComponentUpdate;

tl::expected<std::optional<std::string>, std::string> detect(const framework::AppHandle& app,
                                                             const Detector& detector) {
  // The join blocks the caller until the detector is done. Its result has three layers: the task's
  // own failure, the detector's error, and an optional version that passes through as a success
  // even when empty.
  auto joined = runtime::spawn_blocking([app, detector] { return detector(app); }).join();
  if (!joined) return tl::make_unexpected(std::string(DETECTION_TASK_FAILED));
  if (!*joined) return tl::make_unexpected(joined->error().message());
  return std::move(**joined);
}

ComponentUpdate compare(std::string installed, std::string latest) {
  ComponentUpdate status;
  // Must come before the moves below, which take the contents of both strings it reads.
  status.available = update::version::is_newer_version(latest, installed);
  status.installed = std::move(installed);
  status.latest = std::move(latest);
  return status;
}

namespace {

// The status when the installed version could not be read, or nothing is installed.
ComponentUpdate undetected(tl::expected<std::optional<std::string>, std::string>&& detected) {
  ComponentUpdate status;
  // Without an error `installed` stays unset too, which install_action reads as NotInstalled.
  if (!detected) status.error = std::move(detected.error());
  return status;
}

ComponentUpdate check_failed(std::string installed, const util::Error& error) {
  ComponentUpdate status;
  status.installed = std::move(installed);
  status.error = error.message();
  return status;
}

}  // namespace

ComponentUpdate korvane_update_available(const framework::AppHandle& app, const update::UpdateChecker& checker,
                                         settings::ReleaseChannel channel, const Detector& detector) {
  auto detected = detect(app, detector);
  // The second test catches a detection that succeeded but found nothing; past this line
  // `**detected` is valid.
  if (!detected || !*detected) return undetected(std::move(detected));
  std::string installed = std::move(**detected);

  auto same_again = [](std::string version) {
    ComponentUpdate status;
    // Copied, because the next line moves the same string into `latest`.
    status.installed = version;
    status.latest = std::move(version);
    return status;
  };
  if (channel == settings::ReleaseChannel::Dev) return same_again(std::move(installed));

  auto latest = checker.check(channel);
  if (!latest) return check_failed(std::move(installed), latest.error());
  // A success without a version leaves nothing to compare, so the install counts as current.
  if (!*latest) return same_again(std::move(installed));
  return compare(std::move(installed), std::move(**latest));
}

ComponentUpdate korvane_update_available(const framework::AppHandle& app, const AppState& state,
                                         settings::ReleaseChannel channel) {
  return korvane_update_available(app, *state.update_checker, channel, update::install::installed_korvane_version);
}

ComponentUpdate vantor_update_available(const framework::AppHandle& app, const update::UpdateChecker& checker,
                                        settings::Backend backend, const Detector& detector) {
  auto detected = detect(app, detector);
  if (!detected || !*detected) return undetected(std::move(detected));
  std::string installed = std::move(**detected);

  auto latest = checker.check_vantor(backend);
  if (!latest) return check_failed(std::move(installed), latest.error());
  // Unlike the core tool's check, a success here holds a plain version, so there is no branch for
  // an absent one.
  return compare(std::move(installed), std::move(*latest));
}

ComponentUpdate vantor_update_available(const framework::AppHandle& app, const AppState& state,
                                        settings::Backend backend) {
  return vantor_update_available(app, *state.update_checker, backend, update::install::get_installed_vantor_version);
}

InstallAction install_action(const ComponentUpdate& status) {
  if (status.error) {
    // check_failed sets `installed` and undetected does not; that alone separates the two
    // failures.
    if (!status.installed) return {InstallAction::DetectionFailed{*status.error}};
    return {InstallAction::CheckFailed{*status.error}};
  }
  if (!status.installed) return {InstallAction::NotInstalled{}};
  if (status.available && status.latest) return {InstallAction::Update{*status.installed, *status.latest}};
  return {InstallAction::UpToDate{*status.installed}};
}

InstallAction korvane_install_action(const ComponentUpdate& status, settings::ReleaseChannel channel) {
  InstallAction action = install_action(status);
  // For example, UpToDate{"1.4.0"} becomes Update{"1.4.0", DEV_TARGET}, while failures and
  // NotInstalled pass through unchanged.
  if (channel == settings::ReleaseChannel::Dev)
    if (const auto* current = std::get_if<InstallAction::UpToDate>(&action.value))
      return {InstallAction::Update{current->installed, std::string(update::install::DEV_TARGET)}};
  return action;
}

}  // namespace control::update_check
