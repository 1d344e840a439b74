// Installs an update archive into an installation directory the way the application does
// (framework::updater::install_archive, with the executable's "api version" check) and
// kills itself with SIGKILL at the given point, to show what an interrupted update leaves
// behind.
//
//   update_killer ARCHIVE APPDIR unpack   killed after the first entry was unpacked
//   update_killer ARCHIVE APPDIR swap     killed right after the new tree was put in place
//
// Exits 1 (with the reason on standard error) when it was not killed.
#include <signal.h>

#include <cstdio>
#include <string>

#include "framework/updater/install.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: update_killer ARCHIVE APPDIR unpack|swap\n");
    return 2;
  }
  const std::string archive = testsupport::read_file(argv[1]);
  const std::string phase = argv[3];
  framework::updater::InstallTarget target{framework::updater::InstallTarget::Kind::Directory, argv[2],
                                           "bin/korvane-desktop", {"api", "version"}};
  framework::updater::InstallHooks hooks;
  auto die = [] { ::kill(::getpid(), SIGKILL); };
  if (phase == "unpack") {
    hooks.during_unpack = die;
  } else if (phase == "swap") {
    hooks.after_swap = die;
  } else {
    std::fprintf(stderr, "unknown point %s\n", phase.c_str());
    return 2;
  }
  auto st = framework::updater::install_archive(archive, target, {}, hooks);
  std::fprintf(stderr, "not killed: %s\n", st ? "installed" : st.error().chain().c_str());
  return 1;
}
