// A start of the application while the running one exits, end to end with the real
// binary: the new start is not handed over to the instance on its way out; it waits for
// that exit to end and then runs as the application.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "shutdown/shutdown.h"
#include "support/app_process.h"
#include "support/test_support.h"
#include "support/test_world.h"
#include "util/text.h"

using namespace std::chrono_literals;
using testsupport::AppOptions;
using testsupport::AppProcess;

namespace {

// Makes the backend of `app` stop only once `let_stop` exists (the fixture's fault, read by
// a backend when it starts), starts the app and waits until it is ready.
void start_with_held_stop(AppProcess& app, const std::filesystem::path& tree, const std::filesystem::path& let_stop) {
  testworld::set_faults(tree, "korvane_vantor", R"({"stop_when": )" + json::quote_string(let_stop.string()) + "}");
  testsupport::start_ready(app);
}

// Another start in the world of `app` (its own output file).
AppOptions same_world_as(AppProcess& app) {
  AppOptions options;
  options.env = app.env();
  options.port = app.port();
  options.write_settings = false;
  return options;
}

}  // namespace

// SIGTERM to an application whose backend does not stop until the test lets it, and a new
// start once the stop has begun: the backend ends only once the new start has said that it
// waits (or, with a hand-over to the exiting app, has ended), so the new start always comes
// during the exit. Afterwards the new start is the application, with a backend of its own.
TEST(StartDuringExitE2E, ANewStartWhileTheBackendStopsRunsOnceTheExitHasEnded) {
  AppProcess app;
  const std::filesystem::path tree = app.prepare_user_tree();
  const std::filesystem::path let_stop = app.home() / "let-the-backend-stop";
  ASSERT_NO_FATAL_FAILURE(start_with_held_stop(app, tree, let_stop));
  const pid_t old_backend = testsupport::serving_backend(app.port());
  ASSERT_GT(old_backend, 0) << app.output();

  app.send_signal(SIGTERM);
  ASSERT_TRUE(app.wait_for_output("Stopping Korvane vantor", 10s)) << app.output();
  // (Read by a backend when it starts: the next one stops at once.)
  testworld::set_faults(tree, "korvane_vantor", "");
  AppProcess again(same_world_as(app));
  again.start();
  const std::string waits = "the running instance is exiting; this start waits up to ";
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return !again.running() || again.output().find(waits) != std::string::npos; }, 60s));
  testsupport::write_file(let_stop, "");

  ASSERT_EQ(app.wait_exit(60s).value_or(-1), 0) << app.output();
  const std::string old_out = app.output();
  EXPECT_EQ(old_out.find("Single instance triggered from"), std::string::npos) << old_out;
  EXPECT_NE(old_out.find("a start came while this instance is exiting; it runs once this instance has ended"),
            std::string::npos)
      << old_out;

  ASSERT_TRUE(testsupport::wait_until(
      [&] { return !again.running() || again.output().find("Korvane vantor started") != std::string::npos; }, 60s));
  ASSERT_TRUE(again.running()) << "the new start ended with status " << again.wait_exit(0ms).value_or(-1)
                               << " and nothing runs\n--- new start ---\n"
                               << again.output() << "\n--- exiting app ---\n"
                               << old_out;
  const std::string out = again.output();
  // As long as the exit can take: the children's wait, the backend's stop limit, a margin.
  EXPECT_NE(out.find(waits + util::describe_wait(korvane::shutdown::longest_exit()) + " for it to end, then runs"),
            std::string::npos)
      << out;
  ASSERT_TRUE(app.wait_for_backend(30s)) << out;

  auto status = again.run_client({"status", "--json"});
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("\"backend_running\":true"), std::string::npos) << status.out;
  const pid_t new_backend = testsupport::serving_backend(app.port());
  EXPECT_NE(new_backend, old_backend);
  EXPECT_EQ(testsupport::parent_of(new_backend), again.pid()) << "the backend that serves is not the new start's";
  EXPECT_TRUE(testsupport::process_ended(old_backend));
  // Nothing was opened for a hand-over to the exiting app.
  EXPECT_EQ(app.journal().find("\"type\":\"open\""), std::string::npos) << app.journal();

  again.send_signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(40s).value_or(-1), 0) << again.output();
  EXPECT_TRUE(app.backend_processes().empty());
}

// Starts that wait for an exit the test holds (the backend does not stop until the test
// lets it) are ended by SIGINT (Ctrl-C), SIGTERM and SIGHUP: each ends with status 1 and
// one line while the exit is still held, having set nothing up, and once the exit has
// ended nothing runs.
TEST(StartDuringExitE2E, ASignalEndsTheWaitForAnExitAndNothingRunsAfterIt) {
  AppProcess app;
  const std::filesystem::path tree = app.prepare_user_tree();
  const std::filesystem::path let_stop = app.home() / "let-the-backend-stop";
  ASSERT_NO_FATAL_FAILURE(start_with_held_stop(app, tree, let_stop));
  // Whatever happens below, the held backend is let go at the end.
  struct LetGo {
    std::filesystem::path file;
    ~LetGo() { testsupport::write_file(file, ""); }
  } let_go{let_stop};

  app.send_signal(SIGTERM);
  ASSERT_TRUE(app.wait_for_output("Stopping Korvane vantor", 10s)) << app.output();
  struct Start {
    int signal;
    std::string name;
    std::unique_ptr<AppProcess> process;
  };
  std::vector<Start> starts;
  for (const auto& [sig, name] : std::vector<std::pair<int, std::string>>{
           {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}}) {
    starts.push_back({sig, name, std::make_unique<AppProcess>(same_world_as(app))});
    starts.back().process->start();
  }
  for (auto& s : starts) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(s.process->wait_for_output("this start waits up to", 30s)) << s.process->output();
    s.process->send_signal(s.signal);
  }
  for (auto& s : starts) {
    SCOPED_TRACE(s.name);
    // The exit cannot end before the test lets the backend stop: the start ends during it.
    EXPECT_EQ(s.process->wait_exit(20s).value_or(-1), 1) << s.process->output();
    const std::string out = s.process->output();
    const std::string line = "Single instance: received " + s.name +
                             " while waiting for the running instance to end; stopped waiting, not starting";
    EXPECT_NE(out.find("\n" + line + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Setting up Korvane Vantor"), std::string::npos) << out;
    EXPECT_EQ(out.find("Control server listening"), std::string::npos) << out;
    EXPECT_EQ(out.find("Starting Korvane vantor on port"), std::string::npos) << out;
  }
  EXPECT_TRUE(app.running()) << "the exit was not held";
  // A wait the user ended is no refusal to be notified of.
  EXPECT_EQ(app.journal().find("did not start"), std::string::npos) << app.journal();

  testsupport::write_file(let_stop, "");
  EXPECT_EQ(app.wait_exit(60s).value_or(-1), 0) << app.output();
  EXPECT_TRUE(app.backend_processes().empty());
  EXPECT_TRUE(app.socket_files().empty());
}
