/*
 * Runs each task on a detached thread and keeps a count of those still running, so that a waiter
 * can block until none are left. Both starters take a ticket on the calling thread and move it
 * into the thread's closure, where it is dropped last. One mutex guards the count, and the ticket
 * that brings it to zero wakes the waiters.
 */
#include "runtime/runtime.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace runtime {
namespace {

// The tracked-task count. Never destroyed: detached threads may still be ending while
// the process exits.
struct Tracker {
  std::mutex mu;
  std::condition_variable idle;
  std::size_t active = 0;
};

Tracker& tracker() {
  static Tracker* t = new Tracker;
  return *t;
}

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Longest prefix of at most `max` bytes that does not cut a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte left out. With max 15 and a two-byte character at bytes 14 and 15,
  // s[15] is a continuation byte, so n drops to 14 and the character goes whole.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string JoinError::to_string() const {
  if (kind_ == Kind::Panicked) return "task panicked: " + message_;
  return message_;
}

void set_current_thread_name(std::string_view name) {
  std::string short_name(utf8_prefix(name, 15));
  ::pthread_setname_np(::pthread_self(), short_name.c_str());
}

namespace detail {

TaskTicket::TaskTicket() {
  Tracker& t = tracker();
  std::lock_guard lock(t.mu);
  ++t.active;
}

TaskTicket::~TaskTicket() {
  // A moved-from ticket is not live, so handing one along lowers the count once.
  if (!live_) return;
  Tracker& t = tracker();
  std::lock_guard lock(t.mu);
  if (--t.active == 0) t.idle.notify_all();
}

bool start_detached(std::string name, std::function<void()> body) {
  // Counted before the thread exists, so a wait_idle right after the call cannot miss the task.
  TaskTicket ticket;
  try {
    std::thread([name = std::move(name), body = std::move(body), ticket = std::move(ticket)]() mutable {
      set_current_thread_name(name);
      body();
      body = nullptr;  // release what the task held before it counts as ended
      TaskTicket done = std::move(ticket);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    return false;  // the ticket went down with the lambda
  }
}

}  // namespace detail

std::stop_source spawn(std::string name, std::function<void(std::stop_token)> fn) {
  detail::TaskTicket ticket;
  std::string task_name = name;
  try {
    std::jthread thread([name = std::move(name), fn = std::move(fn), ticket = std::move(ticket)](
                            std::stop_token stop) mutable {
      set_current_thread_name(name);
      try {
        fn(std::move(stop));
      } catch (...) {
        write_stderr(fmt::format("task '{}' panicked: {}\n", name, detail::describe_current_exception()));
      }
      fn = nullptr;
      detail::TaskTicket done = std::move(ticket);
    });
    std::stop_source source = thread.get_stop_source();
    // A jthread still joinable here would request stop and wait for the task in its destructor.
    thread.detach();
    return source;
  } catch (const std::system_error& e) {
    write_stderr(fmt::format("failed to spawn task '{}': {}\n", task_name, e.what()));
    // No task watches this source, so requesting stop on it does nothing.
    return std::stop_source();
  }
}

bool wait_idle(std::chrono::milliseconds timeout) {
  Tracker& t = tracker();
  std::unique_lock lock(t.mu);
  return t.idle.wait_for(lock, timeout, [&] { return t.active == 0; });
}

std::size_t active_tasks() {
  Tracker& t = tracker();
  std::lock_guard lock(t.mu);
  return t.active;
}

bool sleep_for(std::stop_token stop, std::chrono::nanoseconds duration) {
  if (stop.stop_requested()) return false;
  if (duration <= std::chrono::nanoseconds::zero()) return true;
  // Keep steady_clock::now() + duration from overflowing.
  constexpr auto longest = std::chrono::hours(24 * 365 * 100);
  if (duration > longest) duration = longest;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The wait returns the predicate: true after a stop request, false when time ran out, hence the
  // negation. Nothing notifies cv; the stop request itself ends the wait.
  return !cv.wait_for(lock, stop, duration, [&] { return stop.stop_requested(); });
}

}  // namespace runtime
