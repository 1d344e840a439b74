// Installs an update archive into an installation directory the way the application does
// (with the executable's "api version" check) and says how it went. The tests run it
// under strace, which gives the renames the answers of a filesystem that cannot exchange
// two entries, or refuses one rename.
//
//   update_swap ARCHIVE APPDIR install            stage the update and swap it in
//   update_swap ARCHIVE APPDIR keep-restore       swap it in keeping the previous
//                                                 installation, then put that one back
//                                                 (as when the relaunch fails)
//   update_swap ARCHIVE APPDIR keep-lose-restore  the same, with the kept installation
//                                                 gone before it is put back
//
// Then stages the same archive once more, as the next update would, and drops it.
// Prints "started" first, then the updater's log records ("LEVEL message", one a line),
// then "next staging: ok" or "next staging: failed: REASON", then "installed",
// "restored", or "failed: REASON". Exits 0 when the first step went as asked.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "framework/updater/install.h"
#include "logging/log.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: update_swap ARCHIVE APPDIR install|keep-restore|keep-lose-restore\n");
    return 2;
  }
  std::cout << "started" << std::endl;
  namespace upd = framework::updater;
  namespace fs = std::filesystem;
  const std::string archive = testsupport::read_file(argv[1]);
  const std::string mode = argv[3];
  const fs::path appdir = argv[2];
  const upd::InstallTarget target{upd::InstallTarget::Kind::Directory, appdir, "bin/korvane-desktop",
                                  {"api", "version"}};
  logging::testing::Capture log;
  std::string outcome;
  if (mode == "install") {
    auto st = upd::install_archive(archive, target);
    outcome = st ? "installed" : "failed: " + st.error().chain();
  } else if (mode == "keep-restore" || mode == "keep-lose-restore") {
    auto staged = upd::stage_archive(archive, target);
    util::Status st = staged ? upd::commit_staged(*staged, true) : util::fail(std::move(staged.error()));
    if (!st) {
      outcome = "failed: " + st.error().chain();
    } else {
      if (mode == "keep-lose-restore") {
        const std::string kept = "." + appdir.filename().string() + ".old-" + std::to_string(::getpid()) + "-";
        for (const auto& e : fs::directory_iterator(appdir.parent_path()))
          if (e.path().filename().string().rfind(kept, 0) == 0) fs::remove_all(e.path());
      }
      outcome = upd::restore_previous_installation() ? "restored" : "failed: not restored";
    }
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::string next;
  {
    auto again = upd::stage_archive(archive, target);
    next = again ? "ok" : "failed: " + again.error().chain();
  }
  for (const auto& line : log.lines("korvane_desktop::framework::updater")) std::cout << line << "\n";
  std::cout << "next staging: " << next << "\n";
  std::cout << outcome << std::endl;
  return outcome == "installed" || outcome == "restored" ? 0 : 1;
}
