// The program's runtime: tasks are named threads.
//
// - `spawn` starts a detached task on a thread of its own and hands it a stop token;
//   every task is tracked so that tests (and an orderly exit) can wait for them.
// - `spawn_blocking` runs a blocking call on a thread of its own; `join` gives its
//   result, or a JoinError when it threw or could not run. Callers turn the JoinError
//   into their own "... panicked or was cancelled" error.
// - `sleep_for` is the cancellable timer: it wakes at once when stop is requested.
// - `OnceSlot` holds a value that is set at most once and then read without locks.
//
// "Awaiting" another task's work is a direct call on the task's own thread.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <tl/expected.hpp>

namespace runtime {

// Why a blocking task gave no result.
class JoinError {
 public:
  enum class Kind {
    Panicked,   // the call threw
    Cancelled,  // the call never ran or its result was given up on
  };

  static JoinError panicked(std::string message) { return JoinError(Kind::Panicked, std::move(message)); }
  static JoinError cancelled(std::string message = "task was cancelled") {
    return JoinError(Kind::Cancelled, std::move(message));
  }

  Kind kind() const { return kind_; }
  bool is_panic() const { return kind_ == Kind::Panicked; }
  bool is_cancelled() const { return kind_ == Kind::Cancelled; }
  // For a panic the exception's what() (or "unknown exception"); otherwise why it was
  // cancelled.
  const std::string& message() const { return message_; }
  // "task panicked: <message>" or the cancellation message.
  std::string to_string() const;

 private:
  JoinError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// Names the calling thread (the first 15 bytes, cut at a UTF-8 character boundary).
void set_current_thread_name(std::string_view name);

// Starts `fn` on a new detached, tracked thread named `name`. The returned source
// requests the task to stop (ignore it if the task is never cancelled). An exception
// escaping `fn` ends only the task and is reported on standard error. When no thread
// can be created the task does not run and that is reported on standard error.
std::stop_source spawn(std::string name, std::function<void(std::stop_token)> fn);

// Waits until no task started by spawn or spawn_blocking is running. False on timeout.
bool wait_idle(std::chrono::milliseconds timeout);

// The number of tasks started by spawn or spawn_blocking that are still running.
std::size_t active_tasks();

// Sleeps for `duration` unless stop is requested first. True when the whole duration
// passed, false when cancelled (also when stop was already requested on entry).
bool sleep_for(std::stop_token stop, std::chrono::nanoseconds duration);

namespace detail {

// Keeps the task count; one per running task.
class TaskTicket {
 public:
  TaskTicket();
  ~TaskTicket();
  TaskTicket(TaskTicket&& other) noexcept : live_(std::exchange(other.live_, false)) {}
  TaskTicket(const TaskTicket&) = delete;
  TaskTicket& operator=(const TaskTicket&) = delete;
  TaskTicket& operator=(TaskTicket&&) = delete;

 private:
  bool live_ = true;
};

// Starts a detached thread that runs `body`; false when no thread could be created.
bool start_detached(std::string name, std::function<void()> body);

template <class R>
struct BlockingState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<tl::expected<R, JoinError>> result;

  void finish(tl::expected<R, JoinError> r) {
    {
      std::lock_guard lock(mu);
      result.emplace(std::move(r));
    }
    cv.notify_all();
  }
};

inline std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail

// The result of a spawn_blocking call. Move-only; join once. Dropping it without
// joining lets the call run to its end and drops the result.
template <class R>
class BlockingHandle {
 public:
  explicit BlockingHandle(std::shared_ptr<detail::BlockingState<R>> state) : state_(std::move(state)) {}
  BlockingHandle(BlockingHandle&&) noexcept = default;
  BlockingHandle& operator=(BlockingHandle&&) noexcept = default;
  BlockingHandle(const BlockingHandle&) = delete;
  BlockingHandle& operator=(const BlockingHandle&) = delete;

  // Waits for the call and gives its value, or the JoinError.
  tl::expected<R, JoinError> join() {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->result.has_value(); });
    return std::move(*state_->result);
  }

  // The same, but gives up with a cancellation JoinError when `stop` is requested first
  // (the call itself runs on to its end; its result is dropped).
  tl::expected<R, JoinError> join(std::stop_token stop) {
    std::unique_lock lock(state_->mu);
    if (!state_->cv.wait(lock, stop, [&] { return state_->result.has_value(); }))
      return tl::make_unexpected(JoinError::cancelled());
    return std::move(*state_->result);
  }

  // True once the call has ended.
  bool is_finished() const {
    std::lock_guard lock(state_->mu);
    return state_->result.has_value();
  }

 private:
  std::shared_ptr<detail::BlockingState<R>> state_;
};

// Runs the blocking call `fn()` on a tracked thread of its own ("blocking").
template <class F>
auto spawn_blocking(F&& fn) -> BlockingHandle<std::invoke_result_t<std::decay_t<F>&>> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  auto state = std::make_shared<detail::BlockingState<R>>();
  // std::function needs a copyable callable; keep a move-only one behind a shared_ptr.
  auto call = std::make_shared<std::decay_t<F>>(std::forward<F>(fn));
  bool started = detail::start_detached("blocking", [state, call]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        (*call)();
        call.reset();
        state->finish({});
      } else {
        R value = (*call)();
        call.reset();
        state->finish(std::move(value));
      }
    } catch (...) {
      call.reset();
      state->finish(tl::make_unexpected(JoinError::panicked(detail::describe_current_exception())));
    }
  });
  if (!started) state->finish(tl::make_unexpected(JoinError::cancelled("the blocking task could not be started")));
  return BlockingHandle<R>(std::move(state));
}

// A value set at most once, then read from any thread without locks. The first
// set_if_empty wins (release); get() sees it (acquire). The slot owns the value and is
// never emptied.
template <class T>
class OnceSlot {
 public:
  constexpr OnceSlot() noexcept = default;
  ~OnceSlot() { delete ptr_.load(std::memory_order_acquire); }
  OnceSlot(const OnceSlot&) = delete;
  OnceSlot& operator=(const OnceSlot&) = delete;

  // Stores the value when the slot is empty. False (and the value is dropped) when it
  // was already set, or when `value` is null.
  bool set_if_empty(std::unique_ptr<T> value) {
    if (!value) return false;
    T* expected = nullptr;
    if (!ptr_.compare_exchange_strong(expected, value.get(), std::memory_order_release, std::memory_order_relaxed))
      return false;
    value.release();
    return true;
  }

  // The value, or nullptr while the slot is empty.
  T* get() const { return ptr_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> ptr_{nullptr};
};

}  // namespace runtime

template <>
struct fmt::formatter<runtime::JoinError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const runtime::JoinError& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
