// `open` and `status` while the running app exits, and `open` when the start is refused,
// end to end with the real binary: `open` never ends 0 with nothing running, and says why
// when the app does not run.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/app_process.h"
#include "support/test_support.h"
#include "support/test_world.h"

using namespace std::chrono_literals;
using testsupport::AppOptions;
using testsupport::AppProcess;

namespace {

const std::string EXITING = "Korvane Vantor is exiting; it will start again once that exit has ended.\n";
const std::string STARTING =
    "Korvane Vantor is not running; starting it. The dashboard will open once it is ready.\n";

// A member of `status --json`: the text of a string, "null", or "" when missing.
std::string member(const std::string& status_json, const std::string& key) {
  auto value = json::parse(status_json);
  if (!value || !value->is_object()) return "";
  const json::Value* v = value->as_object().find(key);
  if (!v) return "";
  return v->is_string() ? v->as_string() : "null";
}

// Ends the app a client started (outside the test's process groups) however the test ends.
struct KillAppsOfHome {
  std::filesystem::path home;
  ~KillAppsOfHome() { testsupport::kill_apps_of_home(home); }
};

}  // namespace

// `quit`, then `status` and `open` while the backend's stop is held by the test: the status
// still names the versions known before, and `open`, answered "exiting", starts the app,
// which runs once the exit has ended. The stop is held until the client has said that the
// app is exiting, so its request always reaches the exiting app.
TEST(OpenDuringExitE2E, StatusAndOpenWhileTheAppExitsAndTheAppRunsAfterwards) {
  AppProcess app;
  const std::filesystem::path tree = app.prepare_user_tree();
  const std::filesystem::path let_stop = app.home() / "let-the-backend-stop";
  testworld::set_faults(tree, "korvane_vantor", R"({"stop_when": )" + json::quote_string(let_stop.string()) + "}");
  KillAppsOfHome cleanup{app.home()};
  testsupport::start_ready(app);
  const pid_t old_backend = testsupport::serving_backend(app.port());
  ASSERT_GT(old_backend, 0) << app.output();

  auto before = app.run_client({"status", "--json"});
  ASSERT_EQ(before.exit_code, 0) << before.out << before.err;
  const std::string korvane = member(before.out, "korvane_version");
  const std::string vantor = member(before.out, "vantor_version");
  ASSERT_NE(korvane, "null") << before.out;
  ASSERT_NE(vantor, "null") << before.out;
  const std::size_t opened_before = testsupport::count_of(app.output(), "Headless open");

  auto quit = app.run_client({"quit"});
  ASSERT_EQ(quit.exit_code, 0) << quit.err;
  EXPECT_EQ(quit.out, "quitting\n");
  ASSERT_TRUE(app.wait_for_output("Stopping Korvane vantor", 10s)) << app.output();
  // (Read by a backend when it starts: the next one stops at once.)
  testworld::set_faults(tree, "korvane_vantor", "");

  // The exit refuses new probes: the versions known before, never "not installed".
  auto during = app.run_client({"status", "--json"});
  EXPECT_EQ(during.exit_code, 0) << during.err;
  EXPECT_EQ(member(during.out, "korvane_version"), korvane) << during.out;
  EXPECT_EQ(member(during.out, "vantor_version"), vantor) << during.out;
  auto during_human = app.run_client({"status"});
  EXPECT_EQ(during_human.out.find("not installed"), std::string::npos) << during_human.out;
  EXPECT_NE(during_human.out.find("Vantor:          " + vantor + " ("), std::string::npos) << during_human.out;

  AppOptions client;
  client.env = app.env();
  client.port = app.port();
  client.write_settings = false;
  client.args = {"open"};
  AppProcess open(client);
  open.start();
  ASSERT_TRUE(open.wait_for_output(EXITING, 30s)) << open.output();
  testsupport::write_file(let_stop, "");

  ASSERT_EQ(app.wait_exit(60s).value_or(-1), 0) << app.output();
  ASSERT_EQ(open.wait_exit(90s).value_or(-1), 0) << open.output();
  EXPECT_EQ(open.output(), EXITING + STARTING);
  // The exiting app opened nothing for the request, and the client's looks at the
  // socket (connect and close) left no line there.
  const std::string old_out = app.output();
  EXPECT_EQ(testsupport::count_of(old_out, "Headless open"), opened_before) << old_out;
  EXPECT_EQ(old_out.find("Control request read"), std::string::npos) << old_out;

  // The app that answers now is the one `open` started, with a backend of its own.
  const pid_t new_app = testsupport::socket_server_pid(app.data_dir() / "control" / "control.sock");
  ASSERT_GT(new_app, 0);
  EXPECT_NE(new_app, app.pid());
  pid_t new_backend = 0;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        new_backend = testsupport::serving_backend(app.port());
        return new_backend > 0 && new_backend != old_backend;
      },
      30s));
  EXPECT_EQ(testsupport::parent_of(new_backend), new_app) << "the backend that serves is not the new app's";
  EXPECT_TRUE(testsupport::process_ended(old_backend));

  auto last = app.run_client({"quit"});
  EXPECT_EQ(last.out, "quitting\n") << last.err;
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::process_ended(new_app); }, 40s));
}

// A start that refuses to run (the logs directory writable by others): `open` ends
// non-zero with the app's own reason, which names the directory.
TEST(OpenDuringExitE2E, OpenRelaysARefusedStartWithItsReason) {
  AppProcess app;
  KillAppsOfHome cleanup{app.home()};
  const std::filesystem::path logs = app.data_dir() / "logs";
  std::filesystem::create_directories(logs);
  ASSERT_EQ(::chmod(logs.c_str(), 0757), 0);

  auto r = app.run_client({"open"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Refusing to use the data directory: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(logs.string()), std::string::npos) << r.err;
}
