// The operation guard: at most one sequence that stops, installs, switches or restarts
// the backend runs at a time.
//
// The update flag is a shared atomic boolean owned by the application state: false is
// free, true means some UpdateGuard holds it. A guard is taken with one
// compare-and-swap and released when it is destroyed; nothing else writes the flag.
// Callers never queue: `try_acquire` answers at once, `acquire_wait` polls.
//
// The guard is not re-entrant (a holder asking again is refused) and gives waiters no
// fairness (a polling waiter may lose to `try_acquire` callers). Sequences that need
// the guard take a `const UpdateGuard&` as a token that the caller holds it; they
// never read it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

namespace control::ops {

using UpdateFlag = std::shared_ptr<std::atomic<bool>>;

// How often `acquire_wait` tries again.
inline constexpr std::chrono::milliseconds GUARD_POLL_INTERVAL{100};

class UpdateGuard {
 public:
  // One compare-and-swap false -> true. On success the guard owns the reference; on
  // failure the reference is dropped and nothing is returned. Never waits, never logs.
  static std::optional<UpdateGuard> try_acquire(UpdateFlag flag);

  // Tries again every `poll` until a guard can be taken, with no limit and no log.
  // The wait is cancellable: when `stop` is requested first, nothing is returned and
  // the flag is left as it was.
  static std::optional<UpdateGuard> acquire_wait(UpdateFlag flag, std::stop_token stop,
                                                 std::chrono::milliseconds poll = GUARD_POLL_INTERVAL);

  // Releases the flag (release order) while this guard still owns it.
  ~UpdateGuard();

  UpdateGuard(const UpdateGuard&) = delete;
  UpdateGuard& operator=(const UpdateGuard&) = delete;
  // Moving hands the ownership over; the moved-from guard releases nothing.
  UpdateGuard(UpdateGuard&& other) noexcept = default;
  // The guard being assigned to releases its own flag first.
  UpdateGuard& operator=(UpdateGuard&& other) noexcept;

 private:
  explicit UpdateGuard(UpdateFlag flag) : flag_(std::move(flag)) {}
  void release() noexcept;

  UpdateFlag flag_;  // null once moved from
};

}  // namespace control::ops
