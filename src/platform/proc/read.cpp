/*
 * Opens /proc directories and reads the files and links below them by descriptor, so lookups stay
 * tied to the process first opened even if its pid is given out again. A caller opens a directory,
 * then passes its descriptor on; failures come back as an invalid descriptor or none.
 */
#include "platform/proc/read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/file_util.h"

namespace platform::proc {

process::UniqueFd open_process_dir(pid_t pid) {
  if (pid <= 0) return process::UniqueFd();
  const std::string path = "/proc/" + std::to_string(pid);
  return process::UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

process::UniqueFd open_dir_at(int dir_fd, const char* name) {
  return process::UniqueFd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<std::string> read_at(int dir_fd, const char* name, std::size_t max_bytes) {
  util::RegularFileOptions options;
  options.owner_only = false;  // another user's process is read as well
  auto fd = util::open_regular_file_at(dir_fd, name, util::FileAccess::Read, options);
  if (!fd) return std::nullopt;
  auto text = util::read_all(fd->get(), max_bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> read_link_at(int dir_fd, const char* name) {
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(dir_fd, name, target.data(), target.size());
  // readlinkat cuts a long target short without an error, so a result that fills all 4096 bytes
  // counts as truncated; 4095 is the longest returned.
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

}  // namespace platform::proc
