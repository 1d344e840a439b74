/*
 * Tells a caller, before anything is downloaded, whether this installation may replace itself. One
 * check looks at how it was packaged and whether the package tool can be found; the other passes
 * on the updater's own refusal. In both, an empty result means that the update may go ahead.
 */
#include "app_update/app_update.h"

#include <fmt/format.h>

#include "framework/updater/updater.h"
#include "platform/env_path/env_path.h"

namespace app_update {

void no_progress(std::string_view, std::string_view) {}

std::optional<std::string_view> self_update_blocked(framework::updater::BundleType marker,
                                                    const std::function<bool(std::string_view)>& on_path) {
  std::string_view tool;
  switch (marker) {
    case framework::updater::BundleType::Deb: tool = "dpkg"; break;
    case framework::updater::BundleType::Rpm: tool = "rpm"; break;
    default: return std::nullopt;
  }
  // The returned view refers to a string literal, so it stays valid after the call.
  if (on_path(tool)) return std::nullopt;
  return tool;
}

std::optional<std::string> self_update_refused(const framework::updater::Updater& updater) {
  if (auto st = updater.can_install(); !st) return st.error().message();
  return std::nullopt;
}

std::optional<std::string_view> self_update_blocked() {
  return self_update_blocked(framework::updater::bundle_type(), platform::env_path::executable_on_path);
}

}  // namespace app_update
