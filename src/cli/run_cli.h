// Runs a parsed subcommand as the command-line client.
#pragma once

#include "cli/cli.h"

namespace cli {

// Carries out one subcommand; returns the process exit status (0 to 255).
int run_cli(CliCommand command);

}  // namespace cli
