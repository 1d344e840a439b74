// The desktop application's self-update: the outcome of an update attempt, the progress
// callback the sequence reports to, and whether this installation may replace itself.
//
// The pieces it is made of: the updater (framework/updater/updater.h: feed check,
// signature verification, install) and our own download (app_update/download.h).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/updater/bundle.h"
#include "framework/updater/feed.h"

namespace framework::updater {
class Updater;
}

namespace app_update {

// What the updater's check offers (version, current version, notes, URL, signature, ...).
using UpdateRecord = framework::updater::UpdateRecord;

// The result of a desktop update attempt.
struct ApplyOutcome {
  // The new application is in place.
  struct Installed {
    friend bool operator==(const Installed&, const Installed&) = default;
  };
  // A system package manager owns this installation and its tool is missing: nothing
  // was downloaded, stopped or changed. `tool` is "dpkg" or "rpm".
  struct Blocked {
    std::string_view tool;
    friend bool operator==(const Blocked&, const Blocked&) = default;
  };
  // The update did not happen; the text is shown or reported as it is.
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  // This installation may not be replaced by an update (self_update_refused): nothing was
  // downloaded, stopped or changed. `reason` names the directory and why.
  struct Refused {
    std::string reason;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  std::variant<Installed, Blocked, Failed, Refused> value;

  bool installed() const { return std::holds_alternative<Installed>(value); }
  const Blocked* blocked() const { return std::get_if<Blocked>(&value); }
  const Failed* failed() const { return std::get_if<Failed>(&value); }
  const Refused* refused() const { return std::get_if<Refused>(&value); }
  friend bool operator==(const ApplyOutcome&, const ApplyOutcome&) = default;
};

// The progress callback of an update sequence: (step, message). Called synchronously;
// returns at once and never fails.
using Progress = std::function<void(std::string_view step, std::string_view message)>;

// The callback that ignores both arguments (the tray's flows pass it).
void no_progress(std::string_view step, std::string_view message);

// Whether this installation cannot replace itself: the bundle-type marker names a Debian
// package ("dpkg") or an RPM package ("rpm") and that tool is not on PATH
// (platform::env_path::executable_on_path). None for every other installation.
std::optional<std::string_view> self_update_blocked();
// The same with the marker and the PATH search given.
std::optional<std::string_view> self_update_blocked(framework::updater::BundleType marker,
                                                    const std::function<bool(std::string_view)>& on_path);

// Why this installation may not be replaced by an update, known before anything is
// downloaded: the updater's Updater::can_install (not the application's own directory, a
// shared prefix, not writable, no install target). None when it may.
std::optional<std::string> self_update_refused(const framework::updater::Updater& updater);
// The probe's type, for the flows that take it as a step.
using RefusalProbe = std::function<std::optional<std::string>(const framework::updater::Updater&)>;

}  // namespace app_update
