/*
 * Hands the subcommand to the control client and returns its status.
 */
#include "cli/run_cli.h"

#include "control/client/client.h"

namespace cli {

int run_cli(CliCommand command) { return control::client::run(std::move(command)); }

}  // namespace cli
