// scripts/run, the README's run command, typed into a terminal: the application starts
// (a bare start from a terminal would only print the help), its log shows in the
// terminal, its backend answers, and Ctrl-C ends the application and its backend.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/app_process.h"
#include "support/test_world.h"

namespace {

using namespace std::chrono_literals;

TEST(RunScript, StartsTheAppInTheForegroundOfATerminalAndCtrlCEndsItWithItsBackend) {
  testsupport::AppOptions o;
  o.terminal = true;
  o.command = {"/bin/bash", std::string(KORVANE_SOURCE_DIR) + "/scripts/run"};
  // The program this test run built; the world's resources are set already.
  o.env["KORVANE_RUN_PREBUILT"] = testsupport::desktop_exe().parent_path().string();
  testsupport::AppProcess app(o);
  app.start();

  // Started, not ended at once (as after printing the help).
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (app.output().find("Starting Korvane Vantor") == std::string::npos && app.running() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_NE(app.output().find("Starting Korvane Vantor"), std::string::npos) << app.output();
  ASSERT_TRUE(app.wait_for_backend(120s)) << app.output();
  ASSERT_FALSE(app.backend_processes().empty());
  EXPECT_TRUE(app.running());

  app.type("\x03");
  auto status = app.wait_exit(60s);
  ASSERT_TRUE(status) << app.output();
  EXPECT_EQ(*status, 0) << app.output();
  // The application stopped its backend before it ended, and said so in the terminal.
  EXPECT_TRUE(app.wait_for_output("Received SIGINT, shutting down...", 5s)) << app.output();
  EXPECT_TRUE(app.backend_processes().empty());
  EXPECT_FALSE(testworld::http_get(app.port(), "/", 500ms)) << "the backend still answers";
}

}  // namespace
