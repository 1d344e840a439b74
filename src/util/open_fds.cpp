/*
 * Walks the descriptors listed in /proc/self/fd and hands each number to a callback, going back to
 * the start of the list after a batch in which something was closed. When the directory cannot be
 * opened, read or rewound, control falls through to a plain count up to a bound that the caller
 * obtained beforehand.
 */
#include "util/open_fds.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace util {

// No sanitizer code either: in a vfork child it would run on our shared memory.
__attribute__((no_sanitize("address", "undefined"))) void for_each_open_fd(int lowest, int bound, OpenFdAction action,
                                                                           void* context) {
  const long dir = ::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(struct dirent64) char buffer[4096];
    for (;;) {
      const long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
      if (got <= 0) {
        ::syscall(SYS_close, dir);
        if (got == 0) return;
        break;
      }
      bool closed = false;
      for (long at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
        at += entry->d_reclen;
        const char* digit = entry->d_name;
        if (*digit < '0' || *digit > '9') continue;  // "." and ".."
        long fd = 0;
        for (; *digit >= '0' && *digit <= '9' && fd <= INT_MAX; ++digit) fd = fd * 10 + (*digit - '0');
        // The walk's own descriptor is passed over, since closing it would cut the listing short.
        if (fd < lowest || fd > INT_MAX || fd == dir) continue;
        if (action(static_cast<int>(fd), context)) closed = true;
      }
      if (closed && ::syscall(SYS_lseek, dir, 0, SEEK_SET) != 0) {
        ::syscall(SYS_close, dir);
        break;
      }
    }
  }
  // After a failure midway this starts again at lowest, so the action may meet numbers it has
  // already handled.
  for (int fd = lowest; fd < bound; ++fd) (void)action(fd, context);
}

int last_resort_fd_bound() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 1 << 20;
  // An unlimited setting is clamped to INT_MAX, so the cast cannot overflow.
  return static_cast<int>(std::min<rlim_t>(std::max(files.rlim_cur, files.rlim_max), INT_MAX));
}

}  // namespace util
