// Test helper: which descriptors a child started by platform::process::spawn inherits.
//   spawn_fd_probe parent [--lower-hard] [--hide-proc]
//       Holds two descriptors open without close-on-exec: the lowest free one and one
//       high up (just below the hard limit of open files, at most 69999). Then lowers the
//       soft limit of open files to 1024, below the high one, and the hard limit to just
//       above it (with --lower-hard, to 1024 too), as a parent that lowered the limits
//       before starting us would leave it. With --hide-proc, it also hides /proc behind an empty tmpfs (a user and mount
//       namespace of its own; exit status 77 and the reason on stderr when that cannot be
//       made). Then starts "spawn_fd_probe child LIMIT" through the runner: with
//       posix_spawn (not with --hide-proc) and as a child dying with the application,
//       and prints one line for each, "posix_spawn: ..." and "die_with_app: ...", each
//       with the descriptors above 2 the child found open ("none" when there were none)
//       or "start failed: {error}".
//   spawn_fd_probe child LIMIT
//       Prints the descriptors above 2 it holds open: each below LIMIT (asked one by one)
//       and whatever /proc/self/fd lists, when /proc can be read.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "platform/process/process.h"

namespace {

int child(int limit) {
  std::set<int> open;
  for (int fd = 3; fd < limit; ++fd)
    if (::fcntl(fd, F_GETFD) != -1) open.insert(fd);
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(listing)) {
      const int fd = std::atoi(entry->d_name);
      if (entry->d_name[0] != '.' && fd > 2 && fd != ::dirfd(listing)) open.insert(fd);
    }
    ::closedir(listing);
  }
  std::string line;
  for (int fd : open) line += (line.empty() ? "" : " ") + std::to_string(fd);
  std::printf("%s\n", line.empty() ? "none" : line.c_str());
  return 0;
}

bool hide_proc() {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    std::fprintf(stderr, "no user and mount namespace of our own: %s\n", std::strerror(errno));
    return false;
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
    std::fprintf(stderr, "cannot hide /proc: %s\n", std::strerror(errno));
    return false;
  }
  return true;
}

int parent(const std::string& self, bool lower_hard, bool without_proc) {
  const int low = ::open("/dev/null", O_RDONLY);  // no close-on-exec
  rlimit files{};
  if (low < 0 || ::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    std::perror("spawn_fd_probe");
    return 1;
  }
  const int high = static_cast<int>(std::min<rlim_t>(files.rlim_max, 70000)) - 1;
  if (high <= 1024 || ::dup2(low, high) != high) {
    std::fprintf(stderr, "no room for a descriptor above 1024 (hard limit %llu)\n",
                 static_cast<unsigned long long>(files.rlim_max));
    return 77;
  }
  files.rlim_cur = 1024;
  files.rlim_max = lower_hard ? 1024 : high + 1;
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) {
    std::perror("setrlimit");
    return 1;
  }
  if (without_proc && !hide_proc()) return 77;

  namespace process = platform::process;
  for (const bool dies : {false, true}) {
    if (without_proc && !dies) continue;  // posix_spawn needs /proc then (glibc's closefrom)
    process::Command command(self);
    command.arg("child").arg(std::to_string(high + 1)).set_stdout(process::Stdio::piped()).die_with_app(dies);
    auto child = process::spawn(command);
    const char* path = dies ? "die_with_app" : "posix_spawn";
    if (!child) {
      std::printf("%s: start failed: %s\n", path, child.error().chain().c_str());
      continue;
    }
    auto output = process::wait_with_output(std::move(*child));
    if (!output || !output->status.success()) {
      std::printf("%s: the child failed\n", path);
      continue;
    }
    std::printf("%s: %s", path, output->stdout_bytes.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "child" && argc == 3) return child(std::atoi(argv[2]));
  if (mode == "parent") {
    bool lower_hard = false, without_proc = false;
    for (int i = 2; i < argc; ++i) {
      const std::string option = argv[i];
      if (option == "--lower-hard") {
        lower_hard = true;
      } else if (option == "--hide-proc") {
        without_proc = true;
      } else {
        std::fprintf(stderr, "unknown option %s\n", argv[i]);
        return 2;
      }
    }
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) {
      std::fprintf(stderr, "cannot find this program: %s\n", ec.message().c_str());
      return 1;
    }
    return parent(self, lower_hard, without_proc);
  }
  std::fprintf(stderr, "usage: spawn_fd_probe parent [--lower-hard] [--hide-proc] | child LIMIT\n");
  return 2;
}
