// Where the control socket lives: <data dir>/control/control.sock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

#include "util/error.h"

namespace control::protocol {

// The longest socket path accepted, in bytes (the smallest sun_path among the systems
// the app runs on, less its terminator).
inline constexpr std::size_t MAX_SOCKET_PATH_BYTES = 100;

// The socket path inside the data directory resolved without an application handle.
// Creates and touches nothing. Errors: see socket_path_for.
util::Result<std::filesystem::path> socket_path();

// The socket path inside `data_dir`. Errors: "could not resolve a directory for the
// control socket" without a data directory; "control socket path is too long for a unix
// socket ({length} bytes): {path}" when the path has more than 100 bytes (the path in
// plain form).
util::Result<std::filesystem::path> socket_path_for(std::optional<std::filesystem::path> data_dir);

}  // namespace control::protocol
