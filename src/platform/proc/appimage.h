// This process's own executable, and the AppImage it runs from.
#pragma once

#include <filesystem>
#include <optional>

#include "util/error.h"

namespace platform::proc {

// The target of /proc/self/exe; the error is the I/O error.
util::Result<std::filesystem::path> self_executable();

// $APPIMAGE counts only when this executable really runs from that AppImage: the variable
// is an absolute path to a regular file and `self_exe` (/proc/self/exe) lies inside the
// AppImage runtime's mount, $APPDIR. Otherwise (a variable inherited from some other
// AppImage, e.g. through a terminal started from one) it is ignored with a DEBUG line.
std::optional<std::filesystem::path> running_appimage(const char* appimage, const char* appdir,
                                                      const std::filesystem::path& self_exe);
// The same with the environment's APPIMAGE and APPDIR and /proc/self/exe.
std::optional<std::filesystem::path> running_appimage();

}  // namespace platform::proc
