// What `status` and `check_update` gather: the record's sources, probes run together,
// no lock across a probe, failures turned into values.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

#include "../../daemon/http_stub.h"
#include "../ops/ops_world.h"
#include "control/server/status.h"
#include "platform/process/live_groups.h"

namespace {

using control::protocol::ComponentUpdate;
using control::server::StatusProbes;
using control::server::UpdateChecks;
using namespace std::chrono_literals;

// Shared world for the status and update tests. It has no Python tree, so a live version probe
// finds nothing, and its startup, channel and backend settings are fixed here so a test can
// recognise them in the record or in the arguments a check receives.
class StatusFixture : public ::testing::Test {
 protected:
  StatusFixture() {
    // The options must be complete before the world is built from them. Launch at startup is on
    // because slow_probes reports it as off, so the two sources can be told apart.
    opstest::WorldOptions o;
    o.python_tree = false;
    o.settings.launch_at_startup = true;
    o.settings.release_channel = settings::ReleaseChannel::Beta;
    o.settings.backend = settings::Backend::VantorBeta;
    world = std::make_unique<opstest::OpsWorld>(o);
  }

  AppState& state() { return *world->state; }
  const framework::AppHandle& app() { return world->app; }

  std::unique_ptr<opstest::OpsWorld> world;
};

// Probes that each take `delay` and report fixed values.
StatusProbes slow_probes(std::chrono::milliseconds delay) {
  // Equal delays make the timing easy to judge: four probes of 300 ms take 1200 ms one after
  // another, but about 300 ms side by side.
  StatusProbes p;
  p.health = [delay](std::uint16_t, std::uint32_t) {
    std::this_thread::sleep_for(delay);
    return true;
  };
  p.korvane_version = [delay](const framework::AppHandle&) {
    std::this_thread::sleep_for(delay);
    return std::optional<std::string>("2025.3.0");
  };
  p.vantor_version = [delay](const framework::AppHandle&) {
    std::this_thread::sleep_for(delay);
    return std::optional<std::string>("2025.4.0b1");
  };
  // Ignores the bool it is handed and answers false, the opposite of the fixture's setting.
  p.launch_at_startup = [delay](const framework::AppHandle&, bool) {
    std::this_thread::sleep_for(delay);
    return false;
  };
  return p;
}

TEST_F(StatusFixture, FillsTheRecordFromSettingsProbesAndManagerWithProbesTogether) {
  std::uint16_t asked_port = 0;
  // Starts at 1 because 0 is the expected value; a probe that was never called would leave the 1
  // and fail the check below.
  std::uint32_t asked_group = 1;
  StatusProbes probes = slow_probes(300ms);
  // Keeps the delayed probe so that the recording wrapper still takes its 300 ms and counts in the
  // timing.
  auto health = probes.health;
  probes.health = [&asked_port, &asked_group, health](std::uint16_t port, std::uint32_t group) {
    asked_port = port;
    asked_group = group;
    return health(port, group);
  };

  const auto start = std::chrono::steady_clock::now();
  auto s = control::server::build_status(app(), state(), probes);
  const auto took = std::chrono::steady_clock::now() - start;
  // The bound equals three delays, so a run that chains three or more probes fails, while a
  // parallel run has about 600 ms to spare on a busy machine.
  EXPECT_LT(took, 900ms) << "the four probes did not run together";

  EXPECT_EQ(asked_port, world->port);
  EXPECT_EQ(asked_group, 0u) << "no backend runs, so no group is ours";
  EXPECT_EQ(s.app_version, "1.1.3");
  EXPECT_FALSE(s.backend_running);
  // The record carries the probe's answer as it is: healthy is true here although no backend runs,
  // so the two fields are filled independently.
  EXPECT_TRUE(s.backend_healthy);
  EXPECT_EQ(s.port, world->port);
  EXPECT_EQ(s.korvane_version, "2025.3.0");
  EXPECT_EQ(s.vantor_version, "2025.4.0b1");
  EXPECT_EQ(s.release_channel, settings::ReleaseChannel::Beta);
  EXPECT_EQ(s.backend, settings::Backend::VantorBeta);
  EXPECT_FALSE(s.launch_at_startup) << "the login item wins over the setting";
  EXPECT_EQ(s.config_dir, state().daemon.config_dir());
  EXPECT_EQ(s.logs_dir, state().daemon.logs_dir());
  // Checked against a literal path too, since the comparisons above would also hold if the
  // daemon's own directory were wrong.
  EXPECT_EQ(s.config_dir, world->home() / "cfg");
}

TEST_F(StatusFixture, NoSettingsLockIsHeldWhileAProbeRuns) {
  StatusProbes probes = slow_probes(0ms);
  std::atomic<bool> writer_done{false};
  // The write is attempted from another thread while the probe is still running. If build_status
  // held a read lock across the probe, the writer could not finish before the probe returned.
  probes.vantor_version = [&](const framework::AppHandle&) {
    std::thread writer([&] {
      state().settings.write()->port = 1;
      writer_done = true;
    });
    // Waits at most 200 × 10 ms = 2 s. An unbounded join here could deadlock: the probe would wait
    // for the writer, and the writer for a lock released only after the probe.
    for (int i = 0; i < 200 && !writer_done; ++i) std::this_thread::sleep_for(10ms);
    if (!writer_done) {
      writer.detach();  // would hang the test; the expectation below reports it
      return std::optional<std::string>();
    }
    // Joined before returning, because the writer refers to locals of this test and the port must
    // already be 1 when the record is examined.
    writer.join();
    return std::optional<std::string>("1.0");
  };
  auto s = control::server::build_status(app(), state(), probes);
  EXPECT_TRUE(writer_done) << "a writer waited for the status's read lock";
  EXPECT_EQ(s.vantor_version, "1.0");
  EXPECT_EQ(s.port, world->port) << "the port was copied before the probes";
}

TEST_F(StatusFixture, FailedProbesBecomeValuesAndTheLoginItemFallsBackToTheSetting) {
  StatusProbes probes;
  probes.health = [](std::uint16_t, std::uint32_t) -> bool { throw std::runtime_error("no client"); };
  probes.korvane_version = [](const framework::AppHandle&) -> std::optional<std::string> {
    throw std::runtime_error("x");
  };
  probes.vantor_version = [](const framework::AppHandle&) -> std::optional<std::string> {
    throw std::runtime_error("x");
  };
  probes.launch_at_startup = [](const framework::AppHandle&, bool) -> bool { throw std::runtime_error("x"); };
  // Both values are tried, so a fallback that always gave the same answer would fail one of the
  // rounds.
  for (bool setting : {true, false}) {
    state().settings.write()->launch_at_startup = setting;
    auto s = control::server::build_status(app(), state(), probes);
    EXPECT_FALSE(s.backend_healthy);
    EXPECT_EQ(s.korvane_version, std::nullopt);
    EXPECT_EQ(s.vantor_version, std::nullopt);
    EXPECT_EQ(s.launch_at_startup, setting);
  }
  // The live probes on a world without a Python tree or a backend: nothing found,
  // nothing healthy, no failure.
  auto live = control::server::build_status(app(), state());
  EXPECT_FALSE(live.backend_running);
  EXPECT_FALSE(live.backend_healthy);
  EXPECT_EQ(live.korvane_version, std::nullopt);
  EXPECT_EQ(live.vantor_version, std::nullopt);
}

// The table fixes the order of precedence. A successful detection wins, even over a known value;
// an ordinary failure gives no version, even if one is known; only a refused probe falls back to
// what is known, and to the `unknown` text when nothing is.
TEST(StatusVersions, ARefusedProbeIsToldFromAMissingPackage) {
  using control::server::reported_version;
  using Detected = util::Result<std::optional<std::string>>;
  using Known = KnownVersions::Known;
  // Also used wrapped in a context below: a refusal has to be recognised through added context,
  // not just as the bare error.
  const util::Error refused = platform::process::live_groups::ended_by_exit_error("python3 -m korvane");
  const std::optional<std::string> none;
  struct Case {
    std::string name;
    Detected detected;
    Known known;
    std::optional<std::string> unknown;
    std::optional<std::string> reported;
  } cases[] = {
      {"found", std::optional<std::string>("2025.3.0"), Known(none), none, "2025.3.0"},
      {"not installed", none, Known("2025.3.0"), none, none},
      {"another failure", util::fail("no interpreter"), Known("2025.3.0"), none, none},
      {"refused, known", util::fail(refused), Known("2025.3.0"), none, "2025.3.0"},
      {"refused under a context, known", util::fail(util::Error(refused).context("Failed to run korvane version")),
       Known("2025.3.0"), none, "2025.3.0"},
      {"refused, known as not installed", util::fail(refused), Known(none), std::string("unknown"), none},
      {"refused, nothing known", util::fail(refused), Known(), std::string("unknown"), "unknown"},
  };
  // Known(none) and Known() differ: with a refused probe and `unknown` set to "unknown", the first
  // gives no version, since absence was established, and the second gives "unknown".
  for (const Case& c : cases) EXPECT_EQ(reported_version(c.detected, c.known, c.unknown), c.reported) << c.name;
}

// The live probes of a real Python tree, while the application's exit refuses new ones:
// what an earlier status found, not "not installed".
TEST(StatusVersions, DuringTheExitTheVersionsLastFoundAreReported) {
  opstest::OpsWorld world;
  // An application of its own holds the state (the state's manager holds world.app).
  framework::AppHandle app = fwtest::handle_with(fwtest::headless());
  ASSERT_TRUE(app.manage(world.state));
  const auto found = control::server::build_status(app, *world.state);
  // Both versions must be present first; otherwise the comparisons at the end could pass with two
  // empty values.
  ASSERT_TRUE(found.korvane_version);
  ASSERT_TRUE(found.vantor_version);

  platform::process::live_groups::stop_all();
  // The refusal outlives this test's objects, so the destructor lifts it on every way out of the
  // test; otherwise later tests in the same process could not start their probes.
  struct Reopen {
    ~Reopen() { platform::process::live_groups::reopen_for_tests(); }
  } reopen;
  const auto during = control::server::build_status(app, *world.state);
  EXPECT_EQ(during.korvane_version, found.korvane_version);
  EXPECT_EQ(during.vantor_version, found.vantor_version);
}

TEST_F(StatusFixture, HealthIsA2xxAnswerOfTheBackendsOwnListener) {
  StatusProbes probes = slow_probes(0ms);
  // Only the health probe is live; the others stay canned and immediate.
  probes.health = StatusProbes::live().health;
  // The stubs answer from this process: its group stands for a running backend's.
  const auto ours = static_cast<std::uint32_t>(::getpgrp());
  for (int code : {200, 404, 500}) {
    probetest::HttpStub stub({code});
    EXPECT_EQ(probes.health(stub.port(), ours), code == 200) << code;
    // Exactly one request per probe: an error answer such as 500 is not retried.
    EXPECT_EQ(stub.request_count(), 1u) << code;
    // With no backend running, whatever answers on the port is somebody else.
    state().settings.write()->port = stub.port();
    // Even the stub that answers 200 counts as unhealthy here, because the status has no backend
    // group to match the listener against.
    auto s = control::server::build_status(app(), state(), probes);
    EXPECT_FALSE(s.backend_running) << code;
    EXPECT_FALSE(s.backend_healthy) << code;
  }
  // No stub stands behind this port, so this covers a probe that gets no answer at all.
  state().settings.write()->port = testworld::free_port();
  EXPECT_FALSE(control::server::build_status(app(), state(), probes).backend_healthy);
}

// Builds both what a fake check returns and what the test expects, so equal arguments give equal
// records. Versions are filled in only for an available update.
ComponentUpdate component(bool available, std::optional<std::string> error = std::nullopt) {
  ComponentUpdate c;
  c.available = available;
  if (available) {
    c.installed = "1.0";
    c.latest = "2.0";
  }
  c.error = std::move(error);
  return c;
}

TEST_F(StatusFixture, UpdateCheckRunsTheThreeChecksTogetherAndOrsTheirFlags) {
  struct Case {
    bool app, korvane, vantor;
  };
  // Each flag is set alone once, which shows that any single one is enough; the first and last
  // rows cover none and all.
  const Case cases[] = {{false, false, false}, {true, false, false}, {false, true, false},
                        {false, false, true},  {true, true, true}};
  for (const Case& c : cases) {
    UpdateChecks checks;
    settings::ReleaseChannel seen_channel{};
    settings::Backend seen_backend{};
    checks.desktop = [&](const framework::AppHandle&) {
      std::this_thread::sleep_for(200ms);
      return component(c.app);
    };
    checks.korvane = [&](const framework::AppHandle&, const AppState&, settings::ReleaseChannel ch) {
      seen_channel = ch;
      std::this_thread::sleep_for(200ms);
      return component(c.korvane);
    };
    checks.vantor = [&](const framework::AppHandle&, const AppState&, settings::Backend b) {
      seen_backend = b;
      std::this_thread::sleep_for(200ms);
      return component(c.vantor);
    };
    const auto start = std::chrono::steady_clock::now();
    auto r = control::server::build_update_check(app(), state(), checks);
    // Three checks of 200 ms need at least 600 ms in sequence, so a fully serial run misses this
    // bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 550ms);
    EXPECT_EQ(r.any_available, c.app || c.korvane || c.vantor);
    EXPECT_EQ(r.app, component(c.app));
    EXPECT_EQ(r.korvane, component(c.korvane));
    EXPECT_EQ(r.vantor, component(c.vantor));
    // The channel and backend reach the checks as arguments taken from the fixture's settings.
    EXPECT_EQ(seen_channel, settings::ReleaseChannel::Beta);
    EXPECT_EQ(seen_backend, settings::Backend::VantorBeta);
  }
}

// Covers both ways a check can fail: returning a record with an error, and throwing.
TEST_F(StatusFixture, FailedChecksCarryTheirErrorsAndNothingIsAvailable) {
  UpdateChecks checks;
  checks.desktop = [](const framework::AppHandle&) { return component(false, "feed unreachable"); };
  checks.korvane = [](const framework::AppHandle&, const AppState&, settings::ReleaseChannel) -> ComponentUpdate {
    throw std::runtime_error("boom");
  };
  checks.vantor = [](const framework::AppHandle&, const AppState&, settings::Backend) {
    return component(false, "index unreachable");
  };
  auto r = control::server::build_update_check(app(), state(), checks);
  EXPECT_FALSE(r.any_available);
  EXPECT_EQ(r.app.error, "feed unreachable");
  // The exception's own text, "boom", does not reach the record; a fixed message replaces it, and
  // the other two checks keep their results.
  EXPECT_EQ(r.korvane, component(false, std::string(control::server::CHECK_TASK_FAILED)));
  EXPECT_EQ(r.vantor.error, "index unreachable");
}

}  // namespace
