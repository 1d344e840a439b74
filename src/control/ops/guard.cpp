/*
 * Takes and frees a shared atomic flag through a move-only owner: acquire_wait loops over
 * try_acquire, and the destructor and move assignment both go through release.
 */
#include "control/ops/guard.h"

#include <utility>

#include "runtime/runtime.h"

namespace control::ops {

std::optional<UpdateGuard> UpdateGuard::try_acquire(UpdateFlag flag) {
  if (!flag) return std::nullopt;
  bool expected = false;
  // Acquire on success: everything the previous holder wrote is visible to us.
  if (!flag->compare_exchange_strong(expected, true, std::memory_order_acquire, std::memory_order_relaxed))
    return std::nullopt;
  return UpdateGuard(std::move(flag));
}

std::optional<UpdateGuard> UpdateGuard::acquire_wait(UpdateFlag flag, std::stop_token stop,
                                                     std::chrono::milliseconds poll) {
  if (!flag) return std::nullopt;
  for (;;) {
    // Checked before each attempt, so a stop already requested wins over a free flag.
    if (stop.stop_requested()) return std::nullopt;
    if (auto guard = try_acquire(flag)) return guard;
    if (!runtime::sleep_for(stop, poll)) return std::nullopt;
  }
}

UpdateGuard::~UpdateGuard() { release(); }

UpdateGuard& UpdateGuard::operator=(UpdateGuard&& other) noexcept {
  // Self-assignment would otherwise free the flag and leave this guard empty.
  if (this != &other) {
    release();
    flag_ = std::move(other.flag_);
  }
  return *this;
}

void UpdateGuard::release() noexcept {
  if (!flag_) return;
  // Makes this holder's writes visible to the next try_acquire that succeeds.
  flag_->store(false, std::memory_order_release);
  flag_.reset();
}

}  // namespace control::ops
