// Test helper: a plain Unix-socket peer for the single-instance tests, meant to run
// under another uid (setpriv).
//   si_peer listen <socket> <out>   bind and listen, create <out>.ready, accept one
//                                   connection, write the number of bytes read to <out>
//   si_peer send <socket> <text>    connect, write the text, close (5: the write failed)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string mode = argv[1];
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[2], sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 3;
  if (mode == "send") {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 4;
    std::string text = argv[3];
    // A listener that refuses us closes at once: EPIPE, not SIGPIPE.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return 5;
    ::close(fd);
    return 0;
  }
  if (mode == "listen") {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 4;
    if (::listen(fd, 4) != 0) return 5;
    std::ofstream(std::string(argv[3]) + ".ready") << "ready\n";
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return 6;
    size_t total = 0;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(conn, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
    std::ofstream(argv[3]) << total << "\n";
    return 0;
  }
  return 2;
}
