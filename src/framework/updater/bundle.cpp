/*
 * Reads a value out of the executable's own data and turns it into an enum, and the enum back into
 * a name. bundle_type copies the value with bundle_marker_value and matches it exactly, case
 * included, in parse_bundle_marker. The copy is made on the first call and kept in a static
 * buffer, so the returned view stays valid.
 */
#include "framework/updater/bundle.h"

#include <cstring>

// Kept in the binary as one contiguous field; volatile so the compiler never folds the
// value it starts with into the code that reads it.
extern "C" {
extern volatile const char korvane_bundle_type_marker[];
__attribute__((used)) volatile const char korvane_bundle_type_marker[] =
    "KORVANE_BUNDLE_TYPE_V1:unpatched\0\0\0\0\0\0\0";
}
// 23 prefix bytes, 16 value bytes and the literal's own closing NUL make 40.
static_assert(sizeof(korvane_bundle_type_marker) ==
              framework::updater::BUNDLE_MARKER_PREFIX.size() + framework::updater::BUNDLE_MARKER_VALUE_BYTES + 1);

namespace framework::updater {

std::string_view bundle_marker_value() {
  static char value[BUNDLE_MARKER_VALUE_BYTES + 1] = {};
  static const std::size_t length = [] {
    // Ends at a NUL or after 16 bytes, so a value filling the field needs no NUL.
    std::size_t n = 0;
    while (n < BUNDLE_MARKER_VALUE_BYTES) {
      char c = korvane_bundle_type_marker[BUNDLE_MARKER_PREFIX.size() + n];
      if (c == '\0') break;
      value[n++] = c;
    }
    return n;
  }();
  return std::string_view(value, length);
}

BundleType parse_bundle_marker(std::string_view value) {
  if (value == "deb") return BundleType::Deb;
  if (value == "rpm") return BundleType::Rpm;
  if (value == "appimage") return BundleType::AppImage;
  return BundleType::Unknown;
}

BundleType bundle_type() { return parse_bundle_marker(bundle_marker_value()); }

std::optional<std::string_view> bundle_type_name(BundleType type) {
  switch (type) {
    case BundleType::Deb: return "deb";
    case BundleType::Rpm: return "rpm";
    case BundleType::AppImage: return "appimage";
    case BundleType::Unknown: break;
  }
  return std::nullopt;
}

}  // namespace framework::updater
