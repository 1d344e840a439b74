// The application role end to end: the real binary with the headless backend, a
// temporary HOME and the test world's Python tree.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/app_process.h"
#include "support/test_support.h"

using namespace std::chrono_literals;
using testsupport::AppOptions;
using testsupport::AppProcess;

namespace {

// The journal without the tray line (its icon is a long base64 text).
std::string journal_without_icon(const AppProcess& app) {
  std::string out;
  std::string all = app.journal();
  size_t at = 0;
  while (at < all.size()) {
    size_t end = all.find('\n', at);
    if (end == std::string::npos) end = all.size();
    std::string line = all.substr(at, end - at);
    if (line.find("\"type\":\"tray\"") == std::string::npos) out += line + "\n";
    at = end + 1;
  }
  return out;
}

// What a test needs to see of processes left behind: command line and signal state.
std::string describe(const std::vector<pid_t>& pids) {
  std::string out;
  for (pid_t p : pids) {
    const std::filesystem::path dir = "/proc/" + std::to_string(p);
    std::string cmdline = testsupport::read_file(dir / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out += "pid " + std::to_string(p) + ": " + cmdline + "\n";
    std::istringstream status(testsupport::read_file(dir / "status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("State") || line.starts_with("Sig") || line.starts_with("PPid")) out += "  " + line + "\n";
    out += "  wchan: " + testsupport::read_file(dir / "wchan") + "\n";
  }
  return out;
}

size_t position(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << "missing: " << needle << "\n--- output ---\n" << text;
  return at;
}

TEST(AppLifecycle, StartsBackendStopsItOnSigtermAndCleansUp) {
  AppProcess app;
  app.start();
  ASSERT_TRUE(app.wait_for_output("Korvane vantor started", 60s)) << app.output();
  ASSERT_TRUE(app.wait_for_backend(30s)) << app.output();

  const std::string out = app.output();
  // The setup steps in their order.
  size_t a = position(out, "Setting up Korvane Vantor");
  size_t b = position(out, "Starting Korvane vantor on port " + std::to_string(app.port()));
  size_t c = position(out, "Korvane vantor started");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // No dashboard at start: the settings say so and a tray exists.
  EXPECT_EQ(out.find("Opening backend in browser on startup"), std::string::npos);

  EXPECT_TRUE(app.wait_for_journal("\"type\":\"tray\"", 5s)) << journal_without_icon(app);
  std::vector<pid_t> backend = app.backend_processes();
  ASSERT_FALSE(backend.empty());
  EXPECT_NE(testsupport::read_file(app.data_dir() / "logs" / "dashboard.log").find("127.0.0.1"),
            std::string::npos);

  app.send_signal(SIGTERM);
  auto status = app.wait_exit(40s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 0) << app.output();
  const std::string end = app.output();
  EXPECT_NE(end.find("Received SIGTERM, shutting down..."), std::string::npos) << end;
  EXPECT_NE(end.find("Stopping Korvane daemon before exit"), std::string::npos) << end;
  EXPECT_TRUE(app.backend_processes().empty())
      << describe(app.backend_processes()) << end << "\n--- dashboard.log ---\n" << testsupport::read_file(app.data_dir() / "logs" / "dashboard.log");
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "control" / "control.sock"));
}

TEST(AppLifecycle, CrashOfTheBackendIsReported) {
  AppProcess app;
  app.start();
  ASSERT_TRUE(app.wait_for_output("Korvane vantor started", 60s)) << app.output();
  ASSERT_TRUE(app.wait_for_backend(30s)) << app.output();
  std::vector<pid_t> backend = app.backend_processes();
  ASSERT_FALSE(backend.empty());
  for (pid_t p : backend) ::kill(p, SIGKILL);

  EXPECT_TRUE(app.wait_for_output("Korvane vantor exited unexpectedly with status:", 3s)) << app.output();
  EXPECT_TRUE(app.wait_for_journal("\"type\":\"notify\"", 3s)) << journal_without_icon(app);
  EXPECT_TRUE(app.wait_for_journal("Status: Stopped", 3s)) << journal_without_icon(app);

  app.send_signal(SIGINT);
  auto status = app.wait_exit(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_NE(app.output().find("Received SIGINT, shutting down..."), std::string::npos);
}

TEST(AppLifecycle, SecondStartHandsOverAndOpensTheDashboard) {
  AppProcess app;
  app.start();
  ASSERT_TRUE(app.wait_for_output("Korvane vantor started", 60s)) << app.output();

  auto second = app.run_again({"--use-vantor", "--no-open-dashboard"}, 20s);
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_TRUE(app.wait_for_output("Single instance triggered from", 5s)) << app.output();
  EXPECT_NE(app.output().find("\"--use-vantor\""), std::string::npos);
  EXPECT_TRUE(app.wait_for_journal("{\"type\":\"open\",\"uri\":\"http://localhost:" + std::to_string(app.port()), 70s))
      << journal_without_icon(app);
  // The override of the second start changes nothing.
  EXPECT_EQ(app.output().find("CLI override"), std::string::npos);
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0);
}

TEST(AppLifecycle, NoOpenDashboardFlagIsLoggedAndNothingOpens) {
  AppOptions options;
  options.args = {"--no-open-dashboard"};
  options.settings_extra = ",\"open_on_start\":true";
  AppProcess app(options);
  app.start();
  ASSERT_TRUE(app.wait_for_output("Browser opening suppressed by --no-open-dashboard flag", 60s)) << app.output();
  ASSERT_TRUE(app.wait_for_output("Korvane vantor started", 60s)) << app.output();
  EXPECT_EQ(app.journal().find("\"type\":\"open\""), std::string::npos);
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0);
}

}  // namespace

// A relative TMPDIR (resolved against the app's working directory, here its HOME) must
// not make the healthy tree look broken to the health probe, whose child runs in "/".
TEST(AppLifecycle, RelativeTmpdirStartsWithoutARepairOrANotice) {
  AppOptions options;
  options.env["TMPDIR"] = "reltmp";
  AppProcess app(options);
  std::filesystem::create_directory(app.home() / "reltmp");
  app.start();
  ASSERT_TRUE(app.wait_for_output("Korvane vantor started", 60s)) << app.output();
  const std::string out = app.output();
  EXPECT_NE(out.find("Korvane health probe passed"), std::string::npos) << out;
  EXPECT_EQ(out.find("Korvane install"), std::string::npos) << out;
  EXPECT_EQ(app.journal().find("\"type\":\"notify\""), std::string::npos) << journal_without_icon(app);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(app.data_dir() / ".repair-count")));
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0);
}
