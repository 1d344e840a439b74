// Test helper: a plain Unix-socket peer for the single-instance tests, some meant to run
// under another uid (setpriv).
//   si_peer listen <socket> <out>   bind and listen, create <out>.ready, accept one
//                                   connection, write the number of bytes read to <out>
//   si_peer send <socket> <text>    connect, write the text, close (5: the write failed)
//   si_peer mute <socket> <out> <lock> <address> die|stay
//                                   a primary that never answers: holds the lock (7: it
//                                   is taken), listens, writes the address file, creates
//                                   <out>.ready, reads one message to its end and writes
//                                   its length to <out>; then it ends with status 0
//                                   (die: as a primary that dies after reading) or closes
//                                   the connection and keeps the lock until it is killed
//                                   (stay: as one that drops the message)
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Accepts one connection and reads it to its end; the length goes to `out`.
int read_one(int fd, const std::string& out) {
  int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return -1;
  size_t total = 0;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(conn, buf, sizeof buf)) > 0) total += static_cast<size_t>(n);
  std::ofstream(out) << total << "\n";
  return conn;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  std::string mode = argv[1];
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[2], sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 3;
  if (mode == "send" && argc == 4) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 4;
    std::string text = argv[3];
    // A listener that refuses us closes at once: EPIPE, not SIGPIPE.
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) return 5;
    ::close(fd);
    return 0;
  }
  if (mode == "listen" && argc == 4) {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 4;
    if (::listen(fd, 4) != 0) return 5;
    std::ofstream(std::string(argv[3]) + ".ready") << "ready\n";
    if (read_one(fd, argv[3]) < 0) return 6;
    return 0;
  }
  if (mode == "mute" && argc == 7) {
    const std::string out = argv[3], action = argv[6];
    int lock = ::open(argv[4], O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0) return 7;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 4;
    if (::listen(fd, 4) != 0) return 5;
    {
      std::ofstream address(argv[5]);
      address << argv[2] << "\n";
    }
    ::chmod(argv[5], 0600);
    std::ofstream(out + ".ready") << "ready\n";
    int conn = read_one(fd, out);
    if (conn < 0) return 6;
    if (action == "die") return 0;
    ::close(conn);
    for (;;) ::pause();
  }
  return 2;
}
