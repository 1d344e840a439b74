// Starting the desktop opener (xdg-open) for a URL or a folder: the target is one
// argument, never passed through a shell, and the opener runs detached (double fork and
// setsid, so nothing is left to reap) with its standard streams on /dev/null, no other
// inherited descriptors, an empty signal mask and default signal dispositions.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace framework {

inline constexpr const char* DEFAULT_OPENER = "xdg-open";

// Checks a target for the opener: a URL (scheme ":" ...) or an absolute path; never
// empty, never holding NUL, never beginning with "-" (xdg-open takes no "--", so such a
// target would be read as an option).
util::Status check_open_target(std::string_view target);

// Starts `opener` (searched on PATH when it holds no slash) with the target as its one
// argument, detached, and returns once it has been exec'd (or with the reason it could
// not be). The environment is this process's.
util::Status open_detached(const std::string& target, const std::string& opener = DEFAULT_OPENER);

}  // namespace framework
