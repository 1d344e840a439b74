// Starts a child through the bounded runner, the way a probe runs, from a thread that
// waits for it, and kills itself with SIGKILL once the child has written its pid into
// PID_FILE: what a crash or an OOM kill of the application leaves behind.
//
//   dying_child PID_FILE
//
// Exits 1 (with the reason on standard error) when it was not killed.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/process/bounded.h"
#include "support/test_support.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: dying_child PID_FILE\n");
    return 2;
  }
  const std::string pid_file = argv[1];
  std::thread([pid_file] {
    platform::process::Command command("/bin/sh");
    command.arg("-c").arg("echo $$ > \"$1.tmp\" && mv \"$1.tmp\" \"$1\" && exec sleep 300").arg("sh").arg(pid_file);
    auto outcome = platform::process::bounded::run_bounded(std::move(command), std::chrono::seconds(300));
    std::fprintf(stderr, "the run ended: %s\n", outcome ? "completed" : outcome.error().chain().c_str());
  }).detach();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (testsupport::read_file(pid_file).empty()) {
    if (std::chrono::steady_clock::now() > end) {
      std::fprintf(stderr, "the child never wrote its pid\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(::getpid(), SIGKILL);
  std::fprintf(stderr, "not killed\n");
  return 1;
}
