// A scripted stand-in for the app's control server, and a runner for the built client.
//
// The server binds a Unix socket at the path the client resolves from a temporary HOME,
// accepts one connection on a thread of its own, records the request line and then plays
// its script: bytes to send, pauses, a wait for the test's go-ahead, or a stall until the
// client hangs up. Every wait is bounded, so a failing test ends instead of hanging.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "korvane/build_config.h"
#include "support/test_support.h"

namespace clienttest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The longest any step waits for the other side.
inline constexpr std::chrono::milliseconds kStepLimit = 20s;

struct Step {
  enum class Kind { Send, Pause, WaitRelease, StallUntilClosed };
  Kind kind;
  std::string bytes;
  std::chrono::milliseconds pause{0};

  static Step send(std::string b) { return {Kind::Send, std::move(b), {}}; }
  static Step pause_for(std::chrono::milliseconds d) { return {Kind::Pause, {}, d}; }
  // Waits until the test calls release().
  static Step wait_release() { return {Kind::WaitRelease, {}, {}}; }
  // Sends nothing more and waits until the client closes the connection.
  static Step stall() { return {Kind::StallUntilClosed, {}, {}}; }
};

// The data directory and socket path the client resolves with HOME set to `home` (and no
// XDG_DATA_HOME).
inline fs::path data_dir_in(const fs::path& home) {
  return home / ".local" / "share" / build_config::APP_IDENTIFIER;
}
inline fs::path socket_in(const fs::path& home) { return data_dir_in(home) / "control" / "control.sock"; }

class FakeControlServer {
 public:
  FakeControlServer(const fs::path& socket, std::vector<Step> script) : script_(std::move(script)) {
    fs::create_directories(socket.parent_path());
    ::chmod(socket.parent_path().c_str(), 0700);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 4) != 0)
      throw std::runtime_error("fake control server: cannot listen on " + socket.string());
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeControlServer() {
    release();
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  FakeControlServer(const FakeControlServer&) = delete;
  FakeControlServer& operator=(const FakeControlServer&) = delete;

  // Lets a WaitRelease step go on.
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // Waits for the script to end; the request line as read (line feed included), or
  // empty when no client came.
  std::string request_line() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

  // Whether the client closed the connection while the server stalled.
  bool saw_client_close() {
    if (thread_.joinable()) thread_.join();
    return client_closed_;
  }

 private:
  static bool wait_readable(int fd, std::chrono::milliseconds limit) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  void serve() {
    if (!wait_readable(listen_fd_, kStepLimit)) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The request line.
    char c;
    while (wait_readable(fd, kStepLimit) && ::read(fd, &c, 1) == 1) {
      request_ += c;
      if (c == '\n') break;
    }
    for (const Step& step : script_) {
      if (!play(fd, step)) break;
    }
    ::close(fd);
  }

  bool play(int fd, const Step& step) {
    switch (step.kind) {
      case Step::Kind::Send: {
        std::string_view rest = step.bytes;
        while (!rest.empty()) {
          ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
          if (n <= 0) return false;  // the client has gone
          rest.remove_prefix(static_cast<size_t>(n));
        }
        return true;
      }
      case Step::Kind::Pause:
        std::this_thread::sleep_for(step.pause);
        return true;
      case Step::Kind::WaitRelease: {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kStepLimit, [this] { return released_; });
      }
      case Step::Kind::StallUntilClosed: {
        char buf[256];
        while (wait_readable(fd, kStepLimit)) {
          if (::read(fd, buf, sizeof buf) <= 0) {
            client_closed_ = true;
            break;
          }
        }
        return false;
      }
    }
    return false;
  }

  std::vector<Step> script_;
  int listen_fd_ = -1;
  std::thread thread_;
  std::string request_;
  bool client_closed_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// The client's environment: this process's, with HOME set to the temporary home and none
// of the variables that would steer the client elsewhere; `extra` on top.
inline std::map<std::string, std::string> client_env(const fs::path& home,
                                                     const std::map<std::string, std::string>& extra = {}) {
  auto env = testsupport::current_env();
  env["HOME"] = home.string();
  env.erase("XDG_DATA_HOME");
  env.erase("APPIMAGE");
  env.erase("KORVANE_DESKTOP_CLIENT_READ_TIMEOUT_MS");
  env.erase("KORVANE_DESKTOP_CLIENT_START_WAIT_MS");
  for (const auto& [k, v] : extra) env[k] = v;
  return env;
}

// Runs the built korvane-desktop with `args` against the temporary home.
inline testsupport::ProcessResult run_client(const fs::path& home, const std::vector<std::string>& args,
                                             const std::map<std::string, std::string>& extra = {}) {
  std::vector<std::string> argv{testsupport::desktop_exe().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ProcessOptions opts;
  opts.env = client_env(home, extra);
  opts.timeout = 30s;
  return testsupport::run_process(argv, opts);
}

// A status reply line as the app writes it.
inline constexpr const char* kStatusReplyLine =
    "{\"type\":\"status\",\"app_version\":\"1.1.3\",\"backend_running\":true,\"backend_healthy\":true,"
    "\"port\":6052,\"korvane_version\":\"2025.2.0\",\"vantor_version\":null,\"release_channel\":\"beta\","
    "\"backend\":\"vantor_beta\",\"launch_at_startup\":false,\"config_dir\":\"/home/u/korvane\","
    "\"logs_dir\":\"/home/u/.local/share/io.korvane.desktop/logs\"}";

// What the client prints for it.
inline constexpr const char* kStatusHuman =
    "App:             running (1.1.3)\n"
    "Backend:         running, healthy\n"
    "Dashboard:       http://localhost:6052\n"
    "Korvane:         2025.2.0 (beta channel)\n"
    "Vantor:          not installed (beta channel)\n"
    "Launch at login: off\n"
    "Config dir:      /home/u/korvane\n"
    "Logs dir:        /home/u/.local/share/io.korvane.desktop/logs\n";
inline constexpr const char* kStatusJson =
    "{\"app_running\":true,\"app_version\":\"1.1.3\",\"backend\":\"vantor_beta\",\"backend_healthy\":true,"
    "\"backend_running\":true,\"config_dir\":\"/home/u/korvane\",\"korvane_version\":\"2025.2.0\","
    "\"launch_at_startup\":false,\"logs_dir\":\"/home/u/.local/share/io.korvane.desktop/logs\",\"port\":6052,"
    "\"release_channel\":\"beta\",\"vantor_version\":null}\n";

}  // namespace clienttest
