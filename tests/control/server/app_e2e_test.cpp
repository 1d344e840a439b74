// The control channel against the real application (headless UI, temporary HOME, the
// test world's Python tree): status in both forms, a guarded request refused while an
// operation holds the guard, quit, and every changing subcommand against the local
// package index with real installs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "control/protocol/messages.h"
#include "control/protocol/records.h"
#include "json/reader.h"
#include "server_fixture.h"
#include "support/app_process.h"
#include "support/test_world.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using control::protocol::StatusReply;
using testsupport::AppProcess;
using testsupport::start_ready;

std::filesystem::path socket_of(const AppProcess& app) { return app.data_dir() / "control" / "control.sock"; }

StatusReply status_from_json(const std::string& line) {
  auto value = json::parse(util::trim(line));
  EXPECT_TRUE(value) << line;
  if (!value) return {};
  auto status = StatusReply::deserialize(*value);
  EXPECT_TRUE(status) << line << ": " << status.error().chain();
  return status ? *status : StatusReply{};
}

TEST(ControlAppE2E, StatusAgreesWithTheAppAndQuitEndsIt) {
  AppProcess app;
  start_ready(app);

  auto json = app.run_client({"status", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.out << json.err;
  EXPECT_NE(json.out.find("\"app_running\":true"), std::string::npos) << json.out;
  StatusReply s = status_from_json(json.out);
  EXPECT_EQ(s.app_version, "1.1.3");
  EXPECT_TRUE(s.backend_running);
  EXPECT_TRUE(s.backend_healthy);
  EXPECT_EQ(s.port, app.port());
  EXPECT_EQ(s.release_channel, settings::ReleaseChannel::Stable);
  EXPECT_EQ(s.backend, settings::Backend::VantorStable);
  EXPECT_EQ(s.config_dir, app.config_dir());
  EXPECT_EQ(s.logs_dir, app.data_dir() / "logs");

  // The machine form carries the same record.
  auto api = app.run_client({"api", "status"});
  ASSERT_EQ(api.exit_code, 0) << api.out << api.err;
  EXPECT_NE(api.out.find("\"type\":\"status\""), std::string::npos) << api.out;
  EXPECT_EQ(status_from_json(api.out), s);

  // The human form.
  auto human = app.run_client({"status"});
  ASSERT_EQ(human.exit_code, 0) << human.out << human.err;
  EXPECT_NE(human.out.find(std::to_string(app.port())), std::string::npos) << human.out;
  EXPECT_NE(human.out.find("1.1.3"), std::string::npos) << human.out;

  auto quit = app.run_client({"quit"});
  EXPECT_EQ(quit.exit_code, 0) << quit.out << quit.err;
  EXPECT_NE(quit.out.find("quitting"), std::string::npos) << quit.out;
  auto exit = app.wait_exit(40s);
  ASSERT_TRUE(exit.has_value()) << app.output();
  EXPECT_EQ(*exit, 0) << app.output();
  EXPECT_NE(app.output().find("Quit requested via control channel"), std::string::npos) << app.output();
  EXPECT_TRUE(app.backend_processes().empty());
  EXPECT_FALSE(std::filesystem::exists(socket_of(app)));
}

TEST(ControlAppE2E, GuardedRequestsAreBusyWhileARestartRunsStatusStillAnswers) {
  AppProcess app;
  // The backend listens only while this file exists: the restart's readiness wait (and
  // with it the guard) lasts until the test lets the new backend listen, however slowly
  // the clients below start.
  const std::filesystem::path listen = app.home() / "listen";
  testsupport::write_file(listen, "");
  testworld::set_faults(app.prepare_user_tree(), "korvane_vantor",
                        "{\"listen_when\": \"" + listen.string() + "\"}");
  start_ready(app);
  std::filesystem::remove(listen);

  // A restart over a raw connection holds the guard from its first progress line on
  // (stop, a 1 s pause, start, the readiness wait).
  ctltest::Client restart = ctltest::connect_to(socket_of(app));
  ASSERT_TRUE(restart.fd) << std::strerror(restart.error);
  ASSERT_TRUE(ctltest::send_bytes(restart.fd.get(), "{\"cmd\":\"restart\"}\n"));
  EXPECT_EQ(ctltest::read_line(restart.fd.get(), 20s),
            R"({"type":"progress","step":"restart","detail":"restarting the dashboard"})");

  auto busy = app.run_client({"quit"});
  EXPECT_EQ(busy.exit_code, 4) << busy.out << busy.err;
  EXPECT_NE(busy.err.find("another update or switch is already in progress"), std::string::npos) << busy.err;

  auto status = app.run_client({"status", "--json"});
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;

  testsupport::write_file(listen, "");
  auto rest = ctltest::read_until_end(restart.fd.get(), 90s);
  EXPECT_TRUE(rest.ended());
  auto lines = ctltest::split_lines(rest.data);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), R"({"type":"ok","message":"dashboard restarted and ready"})") << rest.data;

  // The guard is free again: quit is accepted.
  auto quit = app.run_client({"quit"});
  EXPECT_EQ(quit.exit_code, 0) << quit.out << quit.err;
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0) << app.output();
}

// open, startup, release-channel, backend and update, each through the command line, with
// real pip installs from the local index; the settings file and the backend follow.
TEST(ControlAppE2E, SubcommandsDriveTheRunningApp) {
  testworld::IndexServer index;
  index.add_release("korvane", std::string(testworld::BUNDLED_KORVANE_VERSION));
  index.add_release("korvane", "2025.4.0b1");
  index.set_info_version("korvane", std::string(testworld::BUNDLED_KORVANE_VERSION));
  index.add_release("korvane-vantor", std::string(testworld::BUNDLED_VANTOR_VERSION));
  index.add_release("korvane-vantor", "2025.4.0b1");
  index.set_info_version("korvane-vantor", std::string(testworld::BUNDLED_VANTOR_VERSION));
  index.set_route("/latest.json", 204, "");

  testsupport::AppOptions options;
  options.env = {{"KORVANE_DESKTOP_INDEX_URL", index.base_url()},
                 {"KORVANE_DESKTOP_UPDATE_FEED_URL", index.base_url() + "/latest.json"},
                 {"PIP_INDEX_URL", index.simple_url()}};
  AppProcess app(options);
  start_ready(app);
  const std::string settings_file = (app.data_dir() / "settings.json").string();

  auto expect_out = [&](const std::vector<std::string>& args, int code, const std::string& needle) {
    auto r = app.run_client(args, 180s);
    EXPECT_EQ(r.exit_code, code) << args[0] << ": " << r.out << r.err;
    EXPECT_NE(r.out.find(needle), std::string::npos) << args[0] << ": " << r.out << r.err;
    return r;
  };

  expect_out({"open"}, 0, "opening http://localhost:" + std::to_string(app.port()));
  EXPECT_TRUE(app.wait_for_journal("http://localhost:" + std::to_string(app.port()), 10s)) << app.journal();

  const auto entry = app.home() / "cfg" / "autostart" / "io.korvane.desktop.desktop";
  expect_out({"startup"}, 0, "off");
  expect_out({"startup", "on"}, 0, "launch at login enabled");
  EXPECT_TRUE(std::filesystem::exists(entry));
  expect_out({"startup"}, 0, "on");
  expect_out({"startup", "off"}, 0, "launch at login disabled");
  EXPECT_FALSE(std::filesystem::exists(entry));

  expect_out({"release-channel"}, 0, "stable");
  auto channel = expect_out({"release-channel", "beta"}, 0, "switched to the beta release channel");
  EXPECT_NE(channel.out.find("  "), std::string::npos) << "progress lines: " << channel.out;
  expect_out({"release-channel"}, 0, "beta");
  expect_out({"release-channel", "beta"}, 0, "release channel is already beta");
  EXPECT_NE(testsupport::read_file(settings_file).find(R"("release_channel": "beta")"), std::string::npos)
      << testsupport::read_file(settings_file);

  expect_out({"backend"}, 0, "stable");
  expect_out({"backend", "beta"}, 0, "switched to the beta vantor");
  expect_out({"backend"}, 0, "beta");
  ASSERT_TRUE(app.wait_for_backend(30s));

  // Newer versions of both packages: the update installs them, in order, and the
  // backend answers again afterwards.
  index.add_release("korvane", "2025.5.0b1");
  index.add_release("korvane-vantor", "2025.5.0");
  auto update = expect_out({"update"}, 0,
                           "desktop app 1.1.3 is up to date; korvane updated to 2025.5.0b1; vantor updated to 2025.5.0");
  const auto desktop = update.out.find("  checking for a desktop app update");
  const auto korvane = update.out.find("  updating Korvane 2025.4.0b1 to 2025.5.0b1");
  const auto vantor = update.out.find("  updating vantor 2025.4.0b1 to 2025.5.0");
  EXPECT_NE(desktop, std::string::npos) << update.out;
  EXPECT_NE(korvane, std::string::npos) << update.out;
  EXPECT_NE(vantor, std::string::npos) << update.out;
  EXPECT_LT(desktop, korvane);
  EXPECT_LT(korvane, vantor);
  ASSERT_TRUE(app.wait_for_backend(30s));

  // Nothing left to do: the machine form says so in one ok line.
  auto again = expect_out({"api", "update"}, 0, "is up to date");
  EXPECT_NE(again.out.find(R"("message":"desktop app 1.1.3 is up to date; korvane 2025.5.0b1 is up to date; vantor )"
                           R"(2025.5.0 is up to date")"),
            std::string::npos)
      << again.out;
  auto check = expect_out({"api", "check-update"}, 0, R"("type":"update_check")");
  EXPECT_NE(check.out.find(R"("any_available":false)"), std::string::npos) << check.out;

  auto quit = app.run_client({"quit"});
  EXPECT_EQ(quit.exit_code, 0) << quit.out << quit.err;
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0) << app.output();
}

}  // namespace
