// Semantic versions (major.minor.patch with optional pre-release and build metadata), as
// the application's own version is kept in the package information.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace manifest {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::string pre;    // pre-release identifiers without the leading "-", or empty
  std::string build;  // build metadata without the leading "+", or empty

  // Parses the strict form "1.2.3", "1.2.3-beta.1", "1.2.3+build.5": no leading zeros in
  // numbers, no surrounding white space.
  static util::Result<SemVer> parse(std::string_view text);

  // The text form: "1.1.3", with "-pre" and "+build" when present.
  std::string to_string() const;

  friend bool operator==(const SemVer&, const SemVer&) = default;
};

}  // namespace manifest
