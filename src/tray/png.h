// Decoding the tray icon's PNG into raw pixels. libpng is loaded on first use (dlopen),
// so the command-line role of the executable never loads it.
#pragma once

#include <string_view>

#include "framework/ui_backend.h"
#include "util/error.h"

namespace tray::icon {

// The image as 8-bit RGBA, row by row (any PNG colour type is converted). Fails when
// libpng cannot be loaded, when the bytes are not a readable PNG, or for an image wider
// or taller than MAX_ICON_SIDE pixels.
util::Result<framework::Image> decode_png(std::string_view bytes);

inline constexpr unsigned MAX_ICON_SIDE = 1024;

}  // namespace tray::icon
