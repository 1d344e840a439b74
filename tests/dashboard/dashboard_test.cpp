// The readiness wait and the opening of the dashboard.
#include "dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon/http_stub.h"
#include "framework/fixture.h"
#include "logging/log.h"
#include "support/test_world.h"

using logging::Level;
using probetest::HttpStub;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

const dashboard::ReadyTimings kFast{milliseconds(500), milliseconds(100)};

}  // namespace

TEST(DashboardReady, ErrorStatusesKeepTheWaitGoingUntilA2xx) {
  HttpStub stub({404, 500, 200});
  logging::testing::Capture cap;
  EXPECT_TRUE(dashboard::wait_for_dashboard_ready(stub.port(), milliseconds(5000), kFast));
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
  EXPECT_TRUE(dashboard::wait_for_dashboard_ready(stub.port(), std::uint64_t{60}));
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
    EXPECT_FALSE(dashboard::wait_for_dashboard_ready(stub.port(), milliseconds(450), kFast));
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
    EXPECT_FALSE(dashboard::wait_for_dashboard_ready(testworld::free_port(), std::uint64_t{1}));
    const auto took = steady_clock::now() - start;
    EXPECT_GE(took, milliseconds(1000));
    EXPECT_LT(took, milliseconds(2500));
    EXPECT_EQ(cap.count(Level::Warn, "Timeout waiting for backend to be ready"), 1u);
  }
}

TEST(DashboardReady, ALimitOfZeroMakesNoRequest) {
  HttpStub stub({200});
  logging::testing::Capture cap;
  EXPECT_FALSE(dashboard::wait_for_dashboard_ready(stub.port(), std::uint64_t{0}));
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
