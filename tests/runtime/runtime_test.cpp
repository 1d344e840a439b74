/*
 * Exercises background tasks, blocking calls with a joinable result, interruptible sleeps and a
 * slot that can be set once, using real threads and clocks. Tasks are counted across the whole
 * process, so tests wait for the count to reach zero before they end; a leftover task would upset
 * the exact counts checked elsewhere. Cancellation is cooperative: a stop request wakes a sleep or
 * ends a join, while the work runs on until its own function returns. The upper time limits are
 * wide and serve only to catch a wait that missed its stop request.
 */
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Linux thread names take at most 16 bytes with the terminator, so the buffer has room to spare.
// It starts zeroed, so a failed call gives an empty string.
std::string current_thread_name() {
  char buf[32] = {};
  ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
  return buf;
}

TEST(RuntimeSpawn, RunsOnANamedTrackedThread) {
  struct Case {
    std::string name;
    std::string expected;
  };
  // The limit is 15 bytes of text: "backend-health-" is exactly 15. Seven of the accented letters
  // take 14 bytes, and an eighth would need bytes 15 and 16, so it is dropped whole.
  for (const Case& c : {Case{"signals", "signals"}, Case{"backend-health-monitor", "backend-health-"},
                        // Nine two-byte characters: cut at a character boundary.
                        Case{"ééééééééé", "ééééééé"}}) {
    std::promise<std::string> seen;
    auto future = seen.get_future();
    runtime::spawn(c.name, [&seen](std::stop_token) { seen.set_value(current_thread_name()); });
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(future.get(), c.expected);
    // The future can become ready while the task is still inside set_value, so the promise must
    // not go out of scope until the task has ended.
    EXPECT_TRUE(runtime::wait_idle(10s));
  }
}

TEST(RuntimeSpawn, StopSourceCancelsTheTaskAndWaitIdleSeesItEnd) {
  std::atomic<int> ticks{0};
  std::atomic<bool> cancelled{false};
  std::stop_source stop = runtime::spawn("ticker", [&](std::stop_token token) {
    while (runtime::sleep_for(token, 1ms)) ++ticks;
    cancelled = true;
  });
  // The task loops until it is told to stop, so this wait can only time out.
  EXPECT_FALSE(runtime::wait_idle(30ms));  // still running
  EXPECT_EQ(runtime::active_tasks(), 1u);
  while (ticks.load() < 3) std::this_thread::sleep_for(1ms);
  stop.request_stop();
  // The task refers to locals of this test, so it must have ended before they are read for the
  // last time and destroyed.
  EXPECT_TRUE(runtime::wait_idle(10s));
  EXPECT_TRUE(cancelled.load());
  EXPECT_EQ(runtime::active_tasks(), 0u);
}

TEST(RuntimeSpawn, AnExceptionEndsOnlyTheTask) {
  auto held = std::make_shared<int>(1);
  runtime::spawn("thrower", [held](std::stop_token) { throw std::runtime_error("boom"); });
  // An int is not a std::exception, so this covers the path where there is no message to read.
  runtime::spawn("thrower2", [](std::stop_token) { throw 42; });
  EXPECT_TRUE(runtime::wait_idle(10s));
  // The task's captures are gone once it counts as ended.
  EXPECT_EQ(held.use_count(), 1);
}

TEST(RuntimeBlocking, JoinGivesTheValueOrAJoinError) {
  auto value = runtime::spawn_blocking([] { return current_thread_name(); });
  auto r = value.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "blocking");

  std::atomic<bool> ran{false};
  auto nothing = runtime::spawn_blocking([&] { ran = true; });
  EXPECT_TRUE(nothing.join().has_value());
  EXPECT_TRUE(ran.load());

  // Move-only callables and results.
  auto owned = std::make_unique<int>(5);
  // The lambda must be mutable to move the pointer out of its own capture, and it can run only
  // once with that result.
  auto moved = runtime::spawn_blocking([p = std::move(owned)]() mutable { return std::move(p); });
  auto m = moved.join();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(**m, 5);

  // The return type is written out because a body that only throws would otherwise be deduced as
  // void.
  auto thrown = runtime::spawn_blocking([]() -> int { throw std::runtime_error("probe exploded"); });
  auto e = thrown.join();
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().is_panic());
  EXPECT_FALSE(e.error().is_cancelled());
  EXPECT_EQ(e.error().message(), "probe exploded");
  EXPECT_EQ(e.error().to_string(), "task panicked: probe exploded");
  EXPECT_EQ(fmt::format("{}", e.error()), "task panicked: probe exploded");

  auto odd = runtime::spawn_blocking([] { throw 7; });
  auto o = odd.join();
  ASSERT_FALSE(o.has_value());
  EXPECT_TRUE(o.error().is_panic());
  EXPECT_EQ(o.error().message(), "unknown exception");

  EXPECT_TRUE(runtime::wait_idle(10s));
}

TEST(RuntimeBlocking, JoinWithStopTokenGivesUpWhenCancelled) {
  // The latch holds the call back, so the join below can end only through the stop request.
  std::latch release(1);
  auto slow = runtime::spawn_blocking([&] {
    release.wait();
    return 1;
  });
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  const auto start = Clock::now();
  auto r = slow.join(stop.get_token());
  canceller.join();
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  // Giving up the join does not end the call. It still waits on the latch, which is a local
  // captured by reference, so it is released and waited for before the test returns.
  EXPECT_FALSE(slow.is_finished());
  release.count_down();
  EXPECT_TRUE(runtime::wait_idle(10s));
  EXPECT_TRUE(slow.is_finished());

  // A finished call is joined normally even with a token that is stopped afterwards.
  auto quick = runtime::spawn_blocking([] { return 2; });
  EXPECT_TRUE(runtime::wait_idle(10s));
  std::stop_source later;
  auto q = quick.join(later.get_token());
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(*q, 2);
}

TEST(RuntimeSleep, WakesAtOnceWhenStopIsRequested) {
  std::stop_source fresh;
  auto start = Clock::now();
  // True means that the full time passed, false that a stop cut it short.
  EXPECT_TRUE(runtime::sleep_for(fresh.get_token(), 20ms));
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_TRUE(runtime::sleep_for(fresh.get_token(), 0ms));
  EXPECT_TRUE(runtime::sleep_for(std::stop_token(), 1ms));  // a token that can never stop

  std::stop_source stopped;
  stopped.request_stop();
  start = Clock::now();
  EXPECT_FALSE(runtime::sleep_for(stopped.get_token(), 24h));
  EXPECT_LT(Clock::now() - start, 1s);

  std::stop_source later;
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    later.request_stop();
  });
  start = Clock::now();
  // 200 years is 1,752,000 hours, about 6.3e18 ns, while a signed 64-bit count ends near 9.2e18. A
  // very long sleep must still react to the stop.
  EXPECT_FALSE(runtime::sleep_for(later.get_token(), std::chrono::hours(24 * 365 * 200)));
  EXPECT_LT(Clock::now() - start, 5s);
  canceller.join();
}

// Counts destructions in a counter that it does not own and that must outlive it, which makes
// dropped and leaked values visible.
struct Tracked {
  explicit Tracked(int v, std::atomic<int>* deaths) : value(v), deaths(deaths) {}
  ~Tracked() { ++*deaths; }
  int value;
  std::atomic<int>* deaths;
};

TEST(RuntimeOnceSlot, FirstSetWinsAcrossThreads) {
  std::atomic<int> deaths{0};
  {
    runtime::OnceSlot<Tracked> slot;
    EXPECT_EQ(slot.get(), nullptr);
    // A null pointer is refused and leaves the slot empty, so a later value can still win.
    EXPECT_FALSE(slot.set_if_empty(nullptr));
    EXPECT_EQ(slot.get(), nullptr);

    constexpr int kThreads = 16;
    // Every thread waits here until all 16 have arrived, so that their attempts to set the slot
    // overlap as much as possible.
    std::latch go(kThreads);
    std::atomic<int> winners{0};
    // Each thread writes only its own element, so no lock is needed. A -1 left over means the
    // thread stored nothing, and -2 means it found the slot empty.
    std::vector<int> seen(kThreads, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        if (slot.set_if_empty(std::make_unique<Tracked>(i, &deaths))) ++winners;
        // Losers read the slot too: once their own attempt has failed, the winner's value must
        // already be visible to them.
        Tracked* t = slot.get();
        seen[i] = t ? t->value : -2;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    ASSERT_NE(slot.get(), nullptr);
    for (int v : seen) EXPECT_EQ(v, slot.get()->value);
    // One value of the 16 is in the slot, so 15 have been destroyed by now; the last goes when the
    // slot leaves this block.
    EXPECT_EQ(deaths.load(), kThreads - 1);  // the losers' values were dropped
  }
  EXPECT_EQ(deaths.load(), 16);  // the slot owned the winner
}

}  // namespace
