// Bounded reads of /proc pseudo-files through a descriptor of the process's directory.
// Nothing here follows a link: the directory is opened without following one, files are
// opened below it with O_NOFOLLOW, and links (fd/N, exe) are read, never followed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "platform/process/process.h"

namespace platform::proc {

// /proc/PID as a directory descriptor; invalid when there is no such process.
process::UniqueFd open_process_dir(pid_t pid);
// A directory below /proc ("net", "PID/fd") opened the same way, relative to `dir_fd`.
process::UniqueFd open_dir_at(int dir_fd, const char* name);
// The whole file `name` below the directory, at most `max_bytes` (none when larger,
// unreadable or gone).
std::optional<std::string> read_at(int dir_fd, const char* name, std::size_t max_bytes);
// The text of the link `name` below the directory (at most 4096 bytes).
std::optional<std::string> read_link_at(int dir_fd, const char* name);

}  // namespace platform::proc
