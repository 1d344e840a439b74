// Test helper: in a fresh process, makes two atomic writes to <dir>/f and prints the
// names of the files created in <dir> meanwhile (watched with inotify), one per line,
// after a first line holding this process's id.
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "util/file_util.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: atomic_write_counter DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0 || ::inotify_add_watch(in, dir.c_str(), IN_CREATE) < 0) {
    std::perror("inotify");
    return 1;
  }
  for (const char* text : {"first", "second"}) {
    if (auto r = util::atomic_write(dir + "/f", text); !r) {
      std::fprintf(stderr, "%s\n", r.error().chain().c_str());
      return 1;
    }
  }
  std::printf("%ld\n", static_cast<long>(::getpid()));
  alignas(inotify_event) char buf[8192];
  ssize_t n;
  while ((n = ::read(in, buf, sizeof buf)) > 0) {
    for (char* p = buf; p < buf + n;) {
      auto* ev = reinterpret_cast<inotify_event*>(p);
      if (ev->len > 0) std::printf("%s\n", ev->name);
      p += sizeof(inotify_event) + ev->len;
    }
  }
  ::close(in);
  return 0;
}
