// What the command-line value types stand for in the settings and requests.
#pragma once

#include "cli/cli.h"
#include "settings/settings.h"

namespace cli {

// Stable is vantor_stable, Beta is vantor_beta.
settings::Backend to_backend(VantorChannelArg channel);
// Stable, Beta, Dev in the same order.
settings::ReleaseChannel to_release_channel(ReleaseChannelArg channel);
// The launch-at-login request's enable flag: On is true.
bool to_enable(OnOff state);

}  // namespace cli
