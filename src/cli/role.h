// The choice between the two roles of the executable: command-line client, help, or
// the application.
#pragma once

#include "cli/cli.h"

namespace cli {

enum class Role {
  Client,  // a subcommand was given: run it against the running app
  Help,    // a bare start from a terminal: print the help and exit 0
  App,     // everything else starts the application
};

// True when standard input, output or error is a terminal (tested in that order,
// stopping at the first terminal).
bool is_interactive();

// The role for a parsed command line. `argc` counts the program name.
Role choose_role(bool interactive, int argc, const Cli& cli);

}  // namespace cli
