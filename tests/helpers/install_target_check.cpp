// The self-update's check of the installation it would replace, for application
// directories given on the command line: the target it derives from the executable's
// place (APPDIR/bin/korvane-desktop, resources in APPDIR/share/korvane-desktop), then
// check_install_target, as the running application does.
//
//   install_target_check [--as UID:GID] HOME APPDIR [HOME APPDIR ...]
//
// --as runs the checks as that account (with no supplementary groups; needs root). HOME
// is the home directory each check sees. Prints one line for each APPDIR: "accepted", or
// "refused: " and the error.
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "framework/updater/install.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  namespace upd = framework::updater;
  int i = 1;
  if (argc > 2 && std::string(argv[1]) == "--as") {
    unsigned uid = 0, gid = 0;
    if (std::sscanf(argv[2], "%u:%u", &uid, &gid) != 2) return 2;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      std::perror("cannot become that account");
      return 2;
    }
    i = 3;
  }
  if ((argc - i) % 2 != 0 || argc == i) {
    std::fprintf(stderr, "usage: install_target_check [--as UID:GID] HOME APPDIR [HOME APPDIR ...]\n");
    return 2;
  }
  for (; i + 1 < argc; i += 2) {
    ::setenv("HOME", argv[i], 1);
    std::error_code ec;
    // The running executable's place, as /proc/self/exe gives it: links resolved.
    const fs::path appdir = fs::weakly_canonical(argv[i + 1], ec);
    framework::ProcessInfo process;
    process.executable = appdir / "bin/korvane-desktop";
    process.binary_dir = appdir / "bin";
    auto target = upd::default_install_target(process, "../share/korvane-desktop", argv[i]);
    util::Status checked = target ? upd::check_install_target(*target) : util::fail(std::move(target.error()));
    std::cout << (checked ? std::string("accepted") : "refused: " + checked.error().chain()) << "\n";
  }
  return 0;
}
