// The single HTTP probe of the backend's root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon/daemon_manager.h"
#include "daemon/http_stub.h"
#include "platform/process/process.h"
#include "support/test_support.h"
#include "support/test_world.h"

using korvane::daemon::health_check;
using probetest::HttpStub;
using std::chrono::milliseconds;

namespace {
// The stubs answer from this process: its process group stands for the backend's.
std::uint32_t our_group() { return static_cast<std::uint32_t>(::getpgrp()); }
}  // namespace

TEST(HealthCheck, OnlyA2xxStatusIsHealthy) {
  struct Case {
    int status;
    bool healthy;
  };
  const std::vector<Case> cases = {{200, true}, {204, true}, {299, true}, {301, false},
                                   {404, false}, {500, false}, {503, false}};
  for (const auto& c : cases) {
    HttpStub stub({c.status});
    auto result = health_check(stub.port(), our_group(), milliseconds(2000));
    ASSERT_TRUE(result) << c.status << ": " << result.error().chain();
    EXPECT_EQ(*result, c.healthy) << c.status;
    EXPECT_EQ(stub.request_count(), 1u) << c.status;
  }
}

TEST(HealthCheck, AnAnswerFromOutsideTheBackendsGroupIsUnhealthy) {
  HttpStub stub({200});
  platform::process::Command sleeper("/bin/sleep");
  sleeper.arg("300").group(platform::process::Group::Own);
  auto backend = platform::process::spawn(sleeper);
  ASSERT_TRUE(backend);
  for (std::uint32_t group : {static_cast<std::uint32_t>(backend->id()), 0u}) {
    auto result = health_check(stub.port(), group, milliseconds(2000));
    ASSERT_TRUE(result) << result.error().chain();
    EXPECT_FALSE(*result) << group;
  }
  EXPECT_EQ(stub.request_count(), 2u);
  backend->signal_group(SIGKILL);
  (void)backend->wait();
}

TEST(HealthCheck, NoAnswerIsUnhealthyNotAnError) {
  // Nothing listening: refused at once.
  auto refused = health_check(testworld::free_port(), our_group(), milliseconds(2000));
  ASSERT_TRUE(refused) << refused.error().chain();
  EXPECT_FALSE(*refused);

  // A server that never answers: false once the time-out has passed.
  HttpStub silent({200}, HttpStub::Mode::Silent);
  const auto start = std::chrono::steady_clock::now();
  auto timed_out = health_check(silent.port(), our_group(), milliseconds(300));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(timed_out) << timed_out.error().chain();
  EXPECT_FALSE(*timed_out);
  EXPECT_GE(took, milliseconds(250));
  EXPECT_LT(took, milliseconds(3000));
}

TEST(HealthCheck, TheBodyIsNotRead) {
  // The head says 100 MB follow and only a few bytes ever come: the answer counts as soon
  // as the status is known, long before the time-out.
  HttpStub stub({200}, HttpStub::Mode::EndlessBody);
  const auto start = std::chrono::steady_clock::now();
  auto result = health_check(stub.port(), our_group(), milliseconds(4000));
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_TRUE(*result);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2000));
}

TEST(HealthCheck, ProxySettingsAreIgnored) {
  // A proxy that does not exist: going through it would fail.
  testsupport::ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:9");
  testsupport::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
  testsupport::ScopedEnv no_proxy("no_proxy", std::nullopt);
  testsupport::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  HttpStub stub({200});
  auto result = health_check(stub.port(), our_group(), milliseconds(2000));
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_TRUE(*result);
  EXPECT_EQ(stub.request_count(), 1u);
}
