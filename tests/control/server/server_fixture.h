// A real control server on a short temporary path, and a raw client for it.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/protocol/messages.h"
#include "control/server/server.h"
#include "support/test_support.h"

namespace ctltest {

using namespace std::chrono_literals;
using control::protocol::Reply;
using control::protocol::Request;
using control::server::DispatchResult;
using control::server::ProgressSink;

// A blocking client connection; -1 when connecting failed (errno kept in `error`).
struct Client {
  control::server::Socket fd;
  int error = 0;
};

inline Client connect_to(const std::filesystem::path& path) {
  Client c;
  c.fd = control::server::Socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  if (::connect(c.fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    c.error = errno;
    c.fd.reset();
  }
  return c;
}

inline bool send_bytes(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

struct Received {
  std::string data;
  bool eof = false;        // orderly end of the stream
  bool reset = false;      // ECONNRESET (Linux: the server closed with our bytes unread)
  bool timed_out = false;  // nothing ended the stream in time
  bool ended() const { return eof || reset; }
};

// Reads until the stream ends or `timeout` passes.
inline Received read_until_end(int fd, std::chrono::milliseconds timeout = 10s) {
  Received r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      r.timed_out = true;
      return r;
    }
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      r.data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      r.eof = true;
      return r;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ECONNRESET) {
      r.reset = true;
      return r;
    }
    ADD_FAILURE() << "recv failed: " << std::strerror(errno);
    return r;
  }
}

// Reads one line (without its line feed); empty when the stream ended first.
inline std::string read_line(int fd, std::chrono::milliseconds timeout = 10s) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) return line;
    if (c == '\n') return line;
    line += c;
  }
  ADD_FAILURE() << "no line within the time";
  return line;
}

inline std::vector<std::string> split_lines(const std::string& data) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(data.substr(start) + "<no line feed>");
      break;
    }
    lines.push_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

// Connects, sends the bytes, optionally shuts down the sending side, and reads until the
// stream ends.
inline Received exchange(const std::filesystem::path& socket, std::string_view bytes, bool shut_write = false,
                         std::chrono::milliseconds timeout = 10s) {
  Client c = connect_to(socket);
  if (!c.fd) {
    ADD_FAILURE() << "connect failed: " << std::strerror(c.error);
    return {};
  }
  EXPECT_TRUE(send_bytes(c.fd.get(), bytes));
  if (shut_write) ::shutdown(c.fd.get(), SHUT_WR);
  return read_until_end(c.fd.get(), timeout);
}

// Answers every request with ok and the request's own JSON text, and counts calls.
struct EchoDispatch {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  control::server::Dispatch fn() const {
    return [calls = calls](const Request& request, const ProgressSink&) {
      ++*calls;
      return DispatchResult{Reply::ok(control::protocol::encode_request(request)), std::nullopt};
    };
  }
};

inline std::string ok_line(std::string_view message) {
  return *control::protocol::encode_reply(Reply::ok(message));
}
inline std::string failed_line(std::string_view message) {
  return *control::protocol::encode_reply(Reply::failed(message));
}

// A data directory in a fresh temporary directory; options aimed at it, with a bound
// slot of the test's own and short time constants.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : data_dir_(tmp_.path() / "d") {}

  control::server::Options options(control::server::Dispatch dispatch) {
    control::server::Options o;
    o.data_dir = data_dir_;
    o.dispatch = std::move(dispatch);
    o.follow_up = [](control::server::AfterReply) {};
    o.read_deadline = 5s;
    o.write_timeout = 2s;
    o.accept_retry_pause = 50ms;
    o.bound_slot = &slot_;
    return o;
  }

  // Starts a server; fails the test when it does not start.
  std::shared_ptr<control::server::Server> start(control::server::Options o) {
    auto server = control::server::Server::start(std::move(o));
    if (!server) {
      ADD_FAILURE() << "server did not start: " << server.error().chain();
      return nullptr;
    }
    return *server;
  }

  std::filesystem::path socket_path() const { return data_dir_ / "control" / "control.sock"; }
  std::filesystem::path control_dir() const { return data_dir_ / "control"; }

  testsupport::TempDir tmp_{"kvs"};
  std::filesystem::path data_dir_;
  runtime::OnceSlot<control::server::BoundSocket> slot_;
};

}  // namespace ctltest
