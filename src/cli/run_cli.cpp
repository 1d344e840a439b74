#include "cli/run_cli.h"

#include "control/client/api.h"
#include "control/client/logs.h"
#include "control/client/unavailable.h"

namespace cli {

int run_cli(CliCommand command) {
  if (const auto* logs = std::get_if<CliCommand::Logs>(&command.value))
    return control::client::logs::run(logs->follow, logs->open);
  if (const auto* api = std::get_if<CliCommand::Api>(&command.value))
    return control::client::api::run(api->method);
  // Every other subcommand talks to the running app through the control client.
  return control::client::report_client_unavailable(subcommand_name(command));
}

}  // namespace cli
