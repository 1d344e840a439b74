// Installs an update archive into an installation directory the way the application does
// (with the executable's "api version" check) and says how it went. The tests run it
// under strace, which gives the swap's renameat2 the answer of a filesystem that cannot
// exchange two entries.
//
//   update_swap ARCHIVE APPDIR install        stage the update and swap it in
//   update_swap ARCHIVE APPDIR keep-restore   swap it in keeping the previous
//                                             installation, then put that one back (as
//                                             when the relaunch fails)
//
// Prints "started" first, then the updater's log records ("LEVEL message", one a line),
// then "installed", "restored", or "failed: REASON". Exits 0 when it went as asked.
#include <cstdio>
#include <iostream>
#include <string>

#include "framework/updater/install.h"
#include "logging/log.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: update_swap ARCHIVE APPDIR install|keep-restore\n");
    return 2;
  }
  std::cout << "started" << std::endl;
  namespace upd = framework::updater;
  const std::string archive = testsupport::read_file(argv[1]);
  const std::string mode = argv[3];
  const upd::InstallTarget target{upd::InstallTarget::Kind::Directory, argv[2], "bin/korvane-desktop",
                                  {"api", "version"}};
  logging::testing::Capture log;
  std::string outcome;
  if (mode == "install") {
    auto st = upd::install_archive(archive, target);
    outcome = st ? "installed" : "failed: " + st.error().chain();
  } else if (mode == "keep-restore") {
    auto staged = upd::stage_archive(archive, target);
    util::Status st = staged ? upd::commit_staged(*staged, true) : util::fail(std::move(staged.error()));
    if (!st) {
      outcome = "failed: " + st.error().chain();
    } else {
      outcome = upd::restore_previous_installation() ? "restored" : "failed: not restored";
    }
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  for (const auto& line : log.lines("korvane_desktop::framework::updater")) std::cout << line << "\n";
  std::cout << outcome << std::endl;
  return outcome == "installed" || outcome == "restored" ? 0 : 1;
}
