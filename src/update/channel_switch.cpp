// update::UpdateChecker::switch_channel: the install step of a release-channel switch.
#include <string>

#include "update/checker.h"
#include "update/install/install.h"

namespace update {

util::Status UpdateChecker::switch_channel(const framework::AppHandle& app, settings::ReleaseChannel channel) const {
  // Dev must leave before check, which answers it with an empty optional; that would end below as
  // a failure about the stable version.
  if (channel == settings::ReleaseChannel::Dev) return update_to(app, install::DEV_TARGET, channel);
  auto latest = check(channel);
  if (!latest) return util::fail(std::move(latest.error()));
  // Keeps the dereference below valid: a successful check may still carry no version.
  if (!*latest)
    return util::fail(channel == settings::ReleaseChannel::Beta ? "Could not determine latest beta version"
                                                                : "Could not determine latest stable version");
  return update_to(app, **latest, channel);
}

}  // namespace update
