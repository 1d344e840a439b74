/*
 * Checks a guard that owns a shared atomic flag: taking it turns the flag from false to true, and
 * the end of the guard that owns the flag turns it back. The first tests cover try_acquire, from
 * one thread and from many; the middle ones follow ownership through moves and early exits; the
 * last ones cover acquire_wait, which polls until the flag is free or its stop token is triggered.
 * Each test makes its own flag, so none can disturb another.
 */
#include "control/ops/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

using control::ops::UpdateFlag;
using control::ops::UpdateGuard;
using namespace std::chrono_literals;

namespace {

UpdateFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

}  // namespace

TEST(UpdateGuard, TakeRefuseAndRelease) {
  auto flag = new_flag();
  {
    auto guard = UpdateGuard::try_acquire(flag);
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE(flag->load());
    // Busy: refused, flag untouched. The holder itself is refused too (no re-entrance).
    EXPECT_FALSE(UpdateGuard::try_acquire(flag).has_value());
    EXPECT_FALSE(UpdateGuard::try_acquire(flag).has_value());
    EXPECT_TRUE(flag->load());
  }
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(UpdateGuard::try_acquire(flag).has_value());
  EXPECT_FALSE(flag->load()) << "the temporary guard released the flag";
  EXPECT_EQ(flag.use_count(), 1) << "a released guard keeps no reference";
}

TEST(UpdateGuard, RacingTakersGetExactlyOneGuard) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 50; ++round) {
    auto flag = new_flag();
    std::atomic<bool> go{false};
    // Sized before the threads start, so each thread writes its own slot and no lock is needed;
    // the joins come before the slots are read.
    std::vector<std::optional<UpdateGuard>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        results[i] = UpdateGuard::try_acquire(flag);
      });
    }
    // Lets all 16 threads try at about the same moment; without it the early ones might be done
    // before the last was created.
    go = true;
    for (auto& t : threads) t.join();
    int held = 0;
    for (auto& r : results) held += r.has_value();
    ASSERT_EQ(held, 1) << "round " << round;
    results.clear();
    EXPECT_FALSE(flag->load());
  }
}

TEST(UpdateGuard, MovedFromGuardReleasesNothing) {
  auto flag = new_flag();
  std::optional<UpdateGuard> outer;
  {
    auto inner = UpdateGuard::try_acquire(flag);
    ASSERT_TRUE(inner);
    outer.emplace(std::move(*inner));
    // `inner` still holds a moved-from guard here; its destruction must not clear the flag.
  }
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(UpdateGuard::try_acquire(flag));

  // A guard travels to another thread; it is released where it ends, and the
  // moved-from one left behind releases nothing.
  std::atomic<bool> moved{false};
  std::atomic<bool> finish{false};
  // The closure owns the guard, so the flag stays set while the worker spins and is free once join
  // returns. Waiting for moved makes sure the worker is running before outer is destroyed.
  std::thread worker([g = std::move(*outer), &moved, &finish]() mutable {
    moved = true;
    while (!finish.load()) std::this_thread::yield();
  });
  while (!moved.load()) std::this_thread::yield();
  outer.reset();
  EXPECT_TRUE(flag->load());
  finish = true;
  worker.join();
  EXPECT_FALSE(flag->load());
}

TEST(UpdateGuard, MoveAssignmentReleasesTheTargetsOwnFlag) {
  auto a = new_flag();
  auto b = new_flag();
  auto ga = UpdateGuard::try_acquire(a);
  auto gb = UpdateGuard::try_acquire(b);
  ASSERT_TRUE(ga && gb);
  *ga = std::move(*gb);
  EXPECT_FALSE(a->load()) << "the assigned-to guard gave up its own flag";
  EXPECT_TRUE(b->load());
  // The emptied guard goes first: b stays set, which shows that ga owns it now.
  gb.reset();
  EXPECT_TRUE(b->load()) << "the moved-from guard released nothing";
  ga.reset();
  EXPECT_FALSE(b->load());
}

TEST(UpdateGuard, EveryWayOutOfTheHolderFreesTheFlag) {
  auto flag = new_flag();
  // The return value tells the cases apart: -1 would mean the flag was still held from an earlier
  // call.
  auto early_return = [&](bool fail) -> int {
    auto guard = UpdateGuard::try_acquire(flag);
    if (!guard) return -1;
    if (fail) return 1;
    return 0;
  };
  EXPECT_EQ(early_return(true), 1);
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(early_return(false), 0);
  EXPECT_FALSE(flag->load());

  EXPECT_THROW(
      {
        auto guard = UpdateGuard::try_acquire(flag);
        ASSERT_TRUE(guard);
        throw std::runtime_error("sequence failed");
      },
      std::runtime_error);
  EXPECT_FALSE(flag->load());
}

TEST(UpdateGuard, WaitOnAFreeFlagTakesItAtOnce) {
  auto flag = new_flag();
  std::stop_source never;
  auto start = std::chrono::steady_clock::now();
  // The poll interval is 10 seconds and the limit below is 1, so a wait that slept before its
  // first try would fail here.
  auto guard = UpdateGuard::acquire_wait(flag, never.get_token(), 10s);
  EXPECT_TRUE(guard);
  EXPECT_TRUE(flag->load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(UpdateGuard, WaitCompletesSoonAfterTheReleaseAndNeverWhileHeld) {
  auto flag = new_flag();
  auto holder = UpdateGuard::try_acquire(flag);
  ASSERT_TRUE(holder);

  constexpr auto kPoll = 20ms;
  std::atomic<bool> released{false};
  std::atomic<bool> taken_while_held{false};
  std::stop_source never;
  auto waiter = std::async(std::launch::async, [&] {
    auto g = UpdateGuard::acquire_wait(flag, never.get_token(), kPoll);
    // released is set before the holder lets go, so a waiter that finds it still false got in
    // while the flag was held.
    if (!released.load()) taken_while_held = true;
    return std::make_pair(g.has_value(), std::chrono::steady_clock::now());
  });

  // Ten polls of 20 ms, so about 200 ms in which the waiter keeps finding the flag taken.
  EXPECT_EQ(waiter.wait_for(10 * kPoll), std::future_status::timeout) << "completed while held";
  released = true;
  auto released_at = std::chrono::steady_clock::now();
  holder.reset();
  auto [got, done_at] = waiter.get();
  EXPECT_TRUE(got);
  EXPECT_FALSE(taken_while_held.load());
  EXPECT_LT(done_at - released_at, kPoll + 1s) << "soon after the release (one poll, plus slack for a loaded machine)";
  EXPECT_FALSE(flag->load()) << "the waiter's guard was released at the end of its task";
}

TEST(UpdateGuard, CancelledWaitHoldsNothing) {
  // Held by someone else: cancelling leaves it held, and the holder still releases it.
  auto flag = new_flag();
  auto holder = UpdateGuard::try_acquire(flag);
  ASSERT_TRUE(holder);
  std::stop_source stop;
  auto waiter = std::async(std::launch::async,
                           [&] { return UpdateGuard::acquire_wait(flag, stop.get_token(), 10s).has_value(); });
  // Gives the waiter time to get into its 10-second poll interval. Ending within 2 seconds then
  // means that the stop request cuts the wait short instead of being noticed at the next poll.
  std::this_thread::sleep_for(20ms);
  auto cancelled_at = std::chrono::steady_clock::now();
  stop.request_stop();
  EXPECT_FALSE(waiter.get());
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 2s) << "the wait ends at the cancellation";
  EXPECT_TRUE(flag->load());
  holder.reset();
  EXPECT_FALSE(flag->load());

  // A wait cancelled before it starts takes nothing, even from a free flag.
  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(UpdateGuard::acquire_wait(flag, already.get_token()));
  EXPECT_FALSE(flag->load());
}
