/*
 * Answers a subcommand with one line on standard error and returns 1, whether or not the write
 * succeeds.
 */
#include "control/client/unavailable.h"

#include <fmt/format.h>

#include "control/client/output.h"

namespace control::client {

int report_client_unavailable(std::string_view subcommand) {
  (void)write_all(2, fmt::format("korvane-desktop {}: not available yet: this build has no control client\n",
                                 subcommand));
  return 1;
}

}  // namespace control::client
