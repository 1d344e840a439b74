// Entry point of korvane-desktop: one executable, two roles. With a subcommand it is the
// command-line client of the running app; started bare from a terminal it prints the
// help; otherwise it is the app.
#include <csignal>
#include <iostream>
#include <utility>
#include <variant>

#include "cli/cli.h"
#include "cli/role.h"
#include "cli/run_cli.h"
#include "lib/run.h"

int main(int argc, char** argv) {
  // Writing to a closed pipe fails with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  const bool interactive = cli::is_interactive();
  cli::ParseOutcome parsed = cli::parse_command_line(argc, argv);
  if (const int* status = std::get_if<int>(&parsed)) return *status;
  cli::Cli& cli = std::get<cli::Cli>(parsed);

  switch (cli::choose_role(interactive, argc, cli)) {
    case cli::Role::Client:
      return cli::run_cli(std::move(*cli.command));
    case cli::Role::Help:
      // A failed write of the help is ignored.
      std::cout << cli::help_text() << std::flush;
      return 0;
    case cli::Role::App:
      break;
  }
  lib::run(std::move(cli));
}
