// A start of the application while the running one exits, end to end with the real
// binary: the new start is not handed over to the instance on its way out; it waits for
// that exit to end and then runs as the application.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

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

// The parent of a process (0 when it cannot be read).
pid_t parent_of(pid_t pid) {
  std::istringstream status(testsupport::read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("PPid:")) return static_cast<pid_t>(std::stol(line.substr(5)));
  return 0;
}

// The pid of the backend that serves on the port (its fixture's own answer); 0 for none.
pid_t serving_backend(std::uint16_t port) {
  auto info = testworld::http_get(port, "/_fixture/info", 2000ms);
  if (!info || info->status != 200) return 0;
  auto value = json::parse(info->body);
  if (!value || !value->is_object()) return 0;
  const json::Value* pid = value->as_object().find("pid");
  return pid && pid->is_number() ? static_cast<pid_t>(pid->as_number().as_u64()) : 0;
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
  testworld::set_faults(tree, "korvane_vantor",
                        R"({"stop_when": )" + json::quote_string(let_stop.string()) + "}");
  testsupport::start_ready(app);
  const pid_t old_backend = serving_backend(app.port());
  ASSERT_GT(old_backend, 0) << app.output();

  app.send_signal(SIGTERM);
  ASSERT_TRUE(app.wait_for_output("Stopping Korvane vantor", 10s)) << app.output();
  // (Read by a backend when it starts: the next one stops at once.)
  testworld::set_faults(tree, "korvane_vantor", "");
  // The new start in the same world (its own output file).
  AppOptions same_world;
  same_world.env = app.env();
  same_world.port = app.port();
  same_world.write_settings = false;
  AppProcess again(same_world);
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
  const pid_t new_backend = serving_backend(app.port());
  EXPECT_NE(new_backend, old_backend);
  EXPECT_EQ(parent_of(new_backend), again.pid()) << "the backend that serves is not the new start's";
  EXPECT_TRUE(testsupport::process_ended(old_backend));
  // Nothing was opened for a hand-over to the exiting app.
  EXPECT_EQ(app.journal().find("\"type\":\"open\""), std::string::npos) << app.journal();

  again.send_signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(40s).value_or(-1), 0) << again.output();
  EXPECT_TRUE(app.backend_processes().empty());
}
