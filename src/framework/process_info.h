// What the process needs to start itself again: the executable path and the argument
// vector, both resolved once at start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace framework {

struct ProcessInfo {
  // The file to exec for a restart and to name in the autostart entry: the AppImage this
  // process runs from (below), else the target of /proc/self/exe as it was at start.
  // (After a self-update swapped the file, /proc/self/exe names the old inode; the path
  // does not.)
  std::filesystem::path executable;
  // The AppImage this process runs from (see platform::proc::running_appimage); none
  // otherwise.
  std::optional<std::filesystem::path> appimage;
  // The directory of the running binary (/proc/self/exe), where the gtk module lies.
  std::filesystem::path binary_dir;
  // The process's arguments, program name included (/proc/self/cmdline).
  std::vector<std::string> argv;
  // Why the executable could not be resolved, if it could not.
  std::optional<util::Error> error;

  // Resolves all of the above for this process.
  static ProcessInfo resolve();
};

// Empties the calling thread's signal mask and sets every signal's disposition back to
// the default, so that an exec'd image starts clean (both survive exec).
void reset_signals_for_exec();

// Sets the signals the C library keeps for itself (32 up to SIGRTMIN; sigaction refuses
// them) back to the default with the raw system call: a launcher that spawned us may
// have left them ignored, and an exec'd image would keep that. Async-signal-safe;
// `rtmin` is SIGRTMIN, read beforehand.
void reset_reserved_signals(int rtmin);

// Replaces the process image with `executable` and `argv` (the executable itself as
// argv[0] when argv is empty), after reset_signals_for_exec. Returns only on failure,
// with the error of execv.
util::Error exec_image(const std::filesystem::path& executable, const std::vector<std::string>& argv);

}  // namespace framework
