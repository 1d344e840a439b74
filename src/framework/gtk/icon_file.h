// The tray icon as a file, for StatusNotifier hosts when the application's themed icons
// are not installed: AppIndicator takes an icon name and a directory, not pixels.
// The file lives in a private directory (0700, ours) and is replaced atomically, so a
// panel never reads a half-written image and no other user can plant one for us.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "framework/ui_backend.h"
#include "util/error.h"

namespace korvane_gtk {

// The icon's name (the file is "<name>.png" in the icon directory).
inline constexpr const char* TRAY_ICON_NAME = "tray-icon";

// Whether the image can be a tray icon: 1 to 1024 pixels on each side, and as many RGBA
// bytes as that makes.
util::Status check_image(const framework::Image& image);

// The image as PNG bytes.
util::Result<std::string> encode_png(const framework::Image& image);

// Creates `dir` (0700) and its missing parents, then checks that it is a directory of
// ours (not a symbolic link) with no group or other permissions. Returns an open
// descriptor of it (O_DIRECTORY, close-on-exec); the caller closes it.
util::Result<int> open_private_dir(const std::filesystem::path& dir);

// Writes `bytes` to `name` inside the directory `dir_fd`: a temporary file (0600, named
// by util::temp_name_for) that is synced and then renamed over the name.
util::Status write_atomically_at(int dir_fd, const std::string& name, std::string_view bytes);

// Writes the PNG bytes as "<TRAY_ICON_NAME>.png" into the private directory `dir`;
// returns the file's path.
util::Result<std::filesystem::path> write_tray_icon(const std::filesystem::path& dir, std::string_view png);

}  // namespace korvane_gtk
