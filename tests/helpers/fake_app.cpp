// Test helper: stands in for the app that a client's start launches. What it does is
// chosen by $FAKE_APP_MODE:
//   fail          writes $FAKE_APP_REASON and a line feed on standard error, ends with 1
//   fail_holding  the same, after starting a process of its own that keeps standard error
//                 open and sleeps for a minute
//   killed        writes nothing and ends by SIGKILL
//   handover      ends with 0 at once
//   serve         listens on the Unix socket $FAKE_APP_SOCKET, then sleeps for a minute
//   silent        sleeps for a minute
// The pid of the process that sleeps goes into $FAKE_APP_PIDFILE when that is set, so
// that the test can end it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void say_reason() {
  const std::string line = env("FAKE_APP_REASON") + "\n";
  (void)!::write(2, line.data(), line.size());
}

[[noreturn]] void sleep_a_minute() {
  if (const std::string file = env("FAKE_APP_PIDFILE"); !file.empty()) std::ofstream(file) << ::getpid();
  ::sleep(60);
  ::_exit(0);
}

}  // namespace

int main() {
  const std::string mode = env("FAKE_APP_MODE");
  if (mode == "fail") {
    say_reason();
    return 1;
  }
  if (mode == "fail_holding") {
    if (::fork() == 0) sleep_a_minute();
    say_reason();
    return 1;
  }
  if (mode == "killed") ::kill(::getpid(), SIGKILL);
  if (mode == "handover") return 0;
  if (mode == "serve") {
    const std::string path = env("FAKE_APP_SOCKET");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) return 3;
    sleep_a_minute();
  }
  if (mode == "silent") sleep_a_minute();
  return 2;
}
