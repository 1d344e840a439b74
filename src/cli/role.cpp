/*
 * Picks the executable's role, with a parsed subcommand taking precedence over the terminal and
 * argument-count checks.
 */
#include "cli/role.h"

#include <unistd.h>

namespace cli {

bool is_interactive() { return ::isatty(0) || ::isatty(1) || ::isatty(2); }

Role choose_role(bool interactive, int argc, const Cli& cli) {
  if (cli.command) return Role::Client;
  if (interactive && argc < 2) return Role::Help;
  return Role::App;
}

}  // namespace cli
