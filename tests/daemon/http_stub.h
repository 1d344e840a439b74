// A scripted HTTP server on 127.0.0.1 for probe tests: answers each request with the
// next status of its script (the last one repeats), records when each request came, and
// can hold a connection open after the head (a body that never ends) or never answer.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace probetest {

class HttpStub {
 public:
  enum class Mode {
    Answer,       // a complete answer, then close
    EndlessBody,  // the head and a little of a long body, then silence with the connection open
    Silent,       // read the request, never answer
  };

  explicit HttpStub(std::vector<int> statuses, Mode mode = Mode::Answer)
      : statuses_(std::move(statuses)), mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("bind/listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~HttpStub() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }

  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::uint16_t port() const { return port_; }

  // When each request arrived (its head read completely).
  std::vector<std::chrono::steady_clock::time_point> requests() const {
    std::lock_guard lock(mu_);
    return times_;
  }
  std::size_t request_count() const { return requests().size(); }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      handle(conn);
    }
  }

  void handle(int conn) {
    std::string head;
    char buf[1024];
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < give_up && !stop_) {
      pollfd p{conn, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    {
      std::lock_guard lock(mu_);
      times_.push_back(std::chrono::steady_clock::now());
      std::size_t i = std::min(times_.size() - 1, statuses_.size() - 1);
      status = statuses_[i];
    }
    if (mode_ == Mode::Silent) {
      held_.push_back(conn);
      return;
    }
    const std::string body = "stub";
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " Stub\r\nContent-Type: text/plain\r\n";
    if (mode_ == Mode::EndlessBody) {
      answer += "Content-Length: 100000000\r\n\r\n" + body;
    } else {
      answer += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }
    (void)!::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
    if (mode_ == Mode::EndlessBody) {
      held_.push_back(conn);
      return;
    }
    ::close(conn);
  }

  std::vector<int> statuses_;
  Mode mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
  std::vector<int> held_;  // only touched by the server thread, then by the destructor
  std::thread thread_;
};

}  // namespace probetest
