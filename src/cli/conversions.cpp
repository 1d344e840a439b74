/*
 * Maps the command line's value types to the settings' enums and to a bool, naming each enumerator
 * so that neither enum depends on the other's numbering. A value outside the enumerators falls
 * through its switch to Stable.
 */
#include "cli/conversions.h"

namespace cli {

settings::Backend to_backend(VantorChannelArg channel) {
  switch (channel) {
    case VantorChannelArg::Stable: return settings::Backend::VantorStable;
    case VantorChannelArg::Beta: return settings::Backend::VantorBeta;
  }
  return settings::Backend::VantorStable;
}

settings::ReleaseChannel to_release_channel(ReleaseChannelArg channel) {
  switch (channel) {
    case ReleaseChannelArg::Stable: return settings::ReleaseChannel::Stable;
    case ReleaseChannelArg::Beta: return settings::ReleaseChannel::Beta;
    case ReleaseChannelArg::Dev: return settings::ReleaseChannel::Dev;
  }
  return settings::ReleaseChannel::Stable;
}

bool to_enable(OnOff state) { return state == OnOff::On; }

}  // namespace cli
