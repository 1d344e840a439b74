// Placeholder for the subcommands that talk to the running app, until the control
// client is part of the build.
#pragma once

#include <string_view>

namespace control::client {

// Says on standard error that the subcommand is not available yet; returns 1.
int report_client_unavailable(std::string_view subcommand);

}  // namespace control::client
