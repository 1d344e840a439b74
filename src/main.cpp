// Entry point of korvane-desktop: one executable, two roles. With a subcommand it is the
// command-line client of the running app; started bare from a terminal it prints the
// help; otherwise it is the app.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <utility>
#include <variant>

#include "cli/cli.h"
#include "cli/role.h"
#include "cli/run_cli.h"
#include "lib/run.h"

namespace {

// A start with a standard stream closed (a launcher's `<&- >&- 2>&-`) would hand that
// number to the first file we open: the day's log would become standard input, the
// single-instance lock standard output, and whatever is printed would land in it. So
// each closed one of 0-2 is opened on /dev/null first (read for 0, write for 1 and 2;
// not close-on-exec: children that inherit our streams get them as they are). Without a
// /dev/null to open the start goes on as it is.
void open_closed_standard_streams() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    // The lowest free number: this one, as those below it are open.
    if (opened >= 0 && opened != fd) {
      (void)::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  open_closed_standard_streams();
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
