// The readiness wait and the opening of the dashboard.
#include "dashboard/dashboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "daemon/http_stub.h"
#include "framework/fixture.h"
#include "logging/log.h"
#include "platform/process/process.h"
#include "support/test_world.h"

using logging::Level;
using probetest::HttpStub;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

const dashboard::ReadyTimings kFast{milliseconds(500), milliseconds(100)};

// The stubs answer from this process: its process group stands for the backend's.
std::uint32_t our_group() { return static_cast<std::uint32_t>(::getpgrp()); }

}  // namespace

TEST(DashboardReady, ErrorStatusesKeepTheWaitGoingUntilA2xx) {
  HttpStub stub({404, 500, 200});
  logging::testing::Capture cap;
  EXPECT_TRUE(dashboard::wait_for_dashboard_ready(stub.port(), our_group(), milliseconds(5000), kFast));
  EXPECT_TRUE(cap.contains(Level::Info, "Backend is ready"));
  EXPECT_EQ(cap.count(Level::Warn), 0u);
  auto times = stub.requests();
  ASSERT_EQ(times.size(), 3u);
  // A pause follows each failed request.
  EXPECT_GE(times[1] - times[0], milliseconds(90));
  EXPECT_GE(times[2] - times[1], milliseconds(90));
}

TEST(DashboardReady, AnUpBackendIsReadyOnTheFirstRequest) {
  HttpStub stub({200});
  logging::testing::Capture cap;
  const auto start = steady_clock::now();
  // Default pacing: there is no pause before the first request.
  EXPECT_TRUE(dashboard::wait_for_dashboard_ready(stub.port(), our_group(), std::uint64_t{60}));
  EXPECT_LT(steady_clock::now() - start, milliseconds(400));
  EXPECT_EQ(stub.request_count(), 1u);
  EXPECT_EQ(cap.count(Level::Info, "Backend is ready"), 1u);
}

TEST(DashboardReady, NeverReadyEndsWithTheWarning) {
  // Only 404s: the wait runs to its limit.
  {
    HttpStub stub({404});
    logging::testing::Capture cap;
    const auto start = steady_clock::now();
    EXPECT_FALSE(dashboard::wait_for_dashboard_ready(stub.port(), our_group(), milliseconds(450), kFast));
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(450));
    EXPECT_LT(took, milliseconds(2000));
    // Requests at about 0, 100, 200, 300, 400 ms.
    EXPECT_GE(stub.request_count(), 3u);
    EXPECT_LE(stub.request_count(), 6u);
    EXPECT_EQ(cap.count(Level::Warn, "Timeout waiting for backend to be ready"), 1u);
    EXPECT_FALSE(cap.contains(Level::Info, "Backend is ready"));
  }
  // Nothing listening, default pacing and a limit in seconds: requests fail fast and the
  // wait polls about twice a second until the limit.
  {
    logging::testing::Capture cap;
    const auto start = steady_clock::now();
    EXPECT_FALSE(dashboard::wait_for_dashboard_ready(testworld::free_port(), our_group(), std::uint64_t{1}));
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(1000));
    EXPECT_LT(took, milliseconds(2500));
    EXPECT_EQ(cap.count(Level::Warn, "Timeout waiting for backend to be ready"), 1u);
  }
}

TEST(DashboardReady, OnlyTheBackendsOwnAnswerCountsAndAGoneBackendEndsTheWait) {
  // Something answers 200 on the port, but from outside the backend's group (a stand-in
  // backend that never listens): not ready; once the backend is gone, the wait ends.
  HttpStub stub({200});
  platform::process::Command sleeper("/bin/sleep");
  sleeper.arg("300").group(platform::process::Group::Own);
  auto backend = platform::process::spawn(sleeper);
  ASSERT_TRUE(backend);
  const auto group = static_cast<std::uint32_t>(backend->id());
  logging::testing::Capture cap;
  const auto start = steady_clock::now();
  auto waited = std::async(std::launch::async, [&] {
    return dashboard::wait_for_dashboard_ready(stub.port(), group, milliseconds(30000), kFast);
  });
  // Two answers of 200 and still waiting.
  while (stub.request_count() < 2 && waited.wait_for(milliseconds(10)) == std::future_status::timeout) {
  }
  ASSERT_EQ(waited.wait_for(milliseconds(0)), std::future_status::timeout);
  backend->signal_group(SIGKILL);
  (void)backend->wait();
  EXPECT_FALSE(waited.get());
  EXPECT_LT(steady_clock::now() - start, milliseconds(10000));
  EXPECT_GE(stub.request_count(), 2u);
  EXPECT_FALSE(cap.contains(Level::Info, "Backend is ready"));
  EXPECT_EQ(cap.count(Level::Warn, "Backend exited before it was ready"), 1u);
  EXPECT_FALSE(cap.contains(Level::Warn, "Timeout waiting for backend to be ready"));

  // No backend at all: over at once.
  logging::testing::Capture none;
  EXPECT_FALSE(dashboard::wait_for_dashboard_ready(stub.port(), 0, milliseconds(30000), kFast));
  EXPECT_EQ(none.count(Level::Warn, "Backend exited before it was ready"), 1u);
}

TEST(DashboardReady, ALimitOfZeroMakesNoRequest) {
  HttpStub stub({200});
  logging::testing::Capture cap;
  EXPECT_FALSE(dashboard::wait_for_dashboard_ready(stub.port(), our_group(), std::uint64_t{0}));
  EXPECT_EQ(cap.count(Level::Warn, "Timeout waiting for backend to be ready"), 1u);
  EXPECT_EQ(stub.request_count(), 0u);
}

TEST(DashboardOpen, OpensLocalhostWithThePortAndNoTrailingSlash) {
  EXPECT_EQ(dashboard::dashboard_url(6052), "http://localhost:6052");
  auto backend = fwtest::headless();
  auto app = fwtest::handle_with(backend);
  logging::testing::Capture cap;
  dashboard::open_dashboard(app, 6052);
  dashboard::open_dashboard(app, 8080);
  auto opened = backend->journal_of("open");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0].as_object().find("uri")->as_string(), "http://localhost:6052");
  EXPECT_EQ(opened[1].as_object().find("uri")->as_string(), "http://localhost:8080");
  EXPECT_EQ(cap.count(Level::Error), 0u);
}

TEST(DashboardOpen, AFailureIsOnlyLogged) {
  auto backend = fwtest::headless();
  backend->inject({framework::InjectedFailure::Op::Open, std::nullopt, false});
  auto app = fwtest::handle_with(backend);
  logging::testing::Capture cap;
  dashboard::open_dashboard(app, 6052);
  EXPECT_EQ(cap.count(Level::Error, "Failed to open browser: "), 1u);
  EXPECT_TRUE(backend->journal_of("open").empty());

  // No backend at all (the opener cannot be reached).
  auto bare = framework::AppHandle::create(fwtest::context());
  dashboard::open_dashboard(bare, 6052);
  EXPECT_EQ(cap.count(Level::Error, "Failed to open browser: no desktop backend is attached yet"), 1u);
}
