// Test helper: stands in for xdg-open. Writes what it sees of its own start into the
// file named by $OPENER_PROBE_OUT: its arguments, whether it runs in a session of its
// own (not as the leader) away from the test's session ($OPENER_PROBE_TEST_SID), where
// its standard streams go, whether any other descriptor was inherited, and its signal
// mask and ignored signals.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string link_of(const std::string& p) {
  char buf[4096];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
  if (n < 0) return "?";
  return std::string(buf, static_cast<size_t>(n));
}

std::string status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 2);
  return "?";
}

}  // namespace

int main(int argc, char** argv) {
  const char* out_path = std::getenv("OPENER_PROBE_OUT");
  if (!out_path) return 2;
  // Before anything here opens a descriptor of its own.
  int extra = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != own) ++extra;
    }
    ::closedir(d);
  }
  std::string report;
  report += "argc=" + std::to_string(argc) + "\n";
  report += "arg1=" + std::string(argc > 1 ? argv[1] : "") + "\n";
  report += "own_session=" + std::to_string(::getsid(0) == ::getpid()) + "\n";
  const char* test_sid = std::getenv("OPENER_PROBE_TEST_SID");
  report += "other_session=" + std::to_string(test_sid && ::getsid(0) != std::atoi(test_sid)) + "\n";
  for (int fd = 0; fd < 3; ++fd)
    report += "fd" + std::to_string(fd) + "=" + link_of("/proc/self/fd/" + std::to_string(fd)) + "\n";
  report += "extra_fds=" + std::to_string(extra) + "\n";
  report += "SigBlk=" + status_field("SigBlk") + "\n";
  report += "SigIgn=" + status_field("SigIgn") + "\n";
  report += "end\n";
  std::string tmp = std::string(out_path) + ".tmp";
  {
    std::ofstream out(tmp);
    out << report;
  }
  std::rename(tmp.c_str(), out_path);
  return 0;
}
