// The bundle-type marker: a fixed-width field in the executable that the packaging step
// overwrites with the kind of installation it builds, so the running program knows
// whether a system package manager owns it.
//
// In the file the field is the 23 bytes "KORVANE_BUNDLE_TYPE_V1:" followed by a 16-byte
// value padded with NUL bytes. An unpackaged build keeps the value "unpatched". The
// packager overwrites the value in place (never the prefix, never past the 16 bytes).
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace framework::updater {

enum class BundleType { Unknown, Deb, Rpm, AppImage };

inline constexpr std::string_view BUNDLE_MARKER_PREFIX = "KORVANE_BUNDLE_TYPE_V1:";
inline constexpr std::size_t BUNDLE_MARKER_VALUE_BYTES = 16;

// The marker's value as compiled into this executable (up to the first NUL).
std::string_view bundle_marker_value();

// "deb", "rpm" and "appimage" name their kinds; anything else is Unknown.
BundleType parse_bundle_marker(std::string_view value);

// The bundle type of this executable.
BundleType bundle_type();

// "deb", "rpm", "appimage"; none for Unknown.
std::optional<std::string_view> bundle_type_name(BundleType type);

}  // namespace framework::updater
