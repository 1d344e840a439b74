// The application role end to end: the real binary with the headless backend, a
// temporary HOME and the test world's Python tree.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon/http_stub.h"
#include "support/app_process.h"
#include "support/test_support.h"
#include "support/test_world.h"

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
    // A last line without a newline runs to the end of the text; at then becomes size + 1, which
    // ends the loop.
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
    // The kernel separates the arguments in cmdline with NUL bytes; spaces make them readable in a
    // failure message.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out += "pid " + std::to_string(p) + ": " + cmdline + "\n";
    // The "Sig" prefix takes in the pending, blocked, ignored and caught masks, which tell whether
    // a stop signal reached the process or was held off; State and PPid show a zombie or an
    // orphan.
    std::istringstream status(testsupport::read_file(dir / "status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("State") || line.starts_with("Sig") || line.starts_with("PPid")) out += "  " + line + "\n";
    out += "  wchan: " + testsupport::read_file(dir / "wchan") + "\n";
  }
  return out;
}

// Returns the first place of the needle. A miss is recorded as a failure but the test goes on,
// because an ASSERT cannot be used in a function that returns a value; the caller then compares
// npos.
size_t position(const std::string& text, const std::string& needle) {
  size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << "missing: " << needle << "\n--- output ---\n" << text;
  return at;
}

// The plain run from start to SIGTERM: setup steps in order, a tray, a backend that writes its
// log, then an exit with status 0 that leaves neither a backend nor the control socket.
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
  // Without a backend seen here, the check after the exit that none is left would prove nothing.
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
  // The processes are listed with their signal state only on failure, next to both logs, to show
  // why one did not stop.
  EXPECT_TRUE(app.backend_processes().empty())
      << describe(app.backend_processes()) << end << "\n--- dashboard.log ---\n" << testsupport::read_file(app.data_dir() / "logs" / "dashboard.log");
  EXPECT_FALSE(std::filesystem::exists(app.data_dir() / "control" / "control.sock"));
}

// The backend is killed behind the app's back, so the app has to notice the death by itself:
// within 3 s each, it must log it, send a notice and show the stopped state. It must still end
// with status 0 when no backend is left to stop.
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

  // The second process must end by itself with status 0 within 20 s, after passing its arguments
  // to the first. It asks for no dashboard, yet the first one opens it, since the flags of a later
  // start are only logged.
  auto second = app.run_again({"--use-vantor", "--no-open-dashboard"}, 20s);
  EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
  EXPECT_TRUE(app.wait_for_output("Single instance triggered from", 5s)) << app.output();
  EXPECT_NE(app.output().find("\"--use-vantor\""), std::string::npos);
  // The text stops after the port, so whatever path or query follows in the address still matches.
  EXPECT_TRUE(app.wait_for_journal("{\"type\":\"open\",\"uri\":\"http://localhost:" + std::to_string(app.port()), 70s))
      << journal_without_icon(app);
  // The override of the second start changes nothing.
  EXPECT_EQ(app.output().find("CLI override"), std::string::npos);
  app.send_signal(SIGTERM);
  // A timeout yields no status; value_or(-1) turns it into a failed comparison instead of a read
  // of an empty optional.
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0);
}

TEST(AppLifecycle, NoOpenDashboardFlagIsLoggedAndNothingOpens) {
  AppOptions options;
  options.args = {"--no-open-dashboard"};
  // With opening on start switched on, the flag is the one thing that can keep the browser closed;
  // with it off, the journal check would pass without the flag doing anything.
  options.open_on_start = true;
  AppProcess app(options);
  app.start();
  ASSERT_TRUE(app.wait_for_output("Browser opening suppressed by --no-open-dashboard flag", 60s)) << app.output();
  ASSERT_TRUE(app.wait_for_output("Korvane vantor started", 60s)) << app.output();
  EXPECT_EQ(app.journal().find("\"type\":\"open\""), std::string::npos);
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0);
}

}  // namespace

// --- The exit, signals, a killed application and a taken port ---------------------------

namespace {

using testsupport::count_of;

}  // namespace

// Two exit requests overlap: the quit command begins the stop, which the fault stretches by 2 s,
// and SIGTERM arrives inside that window. The signal must be logged, but must neither cut the stop
// short nor begin a second one.
TEST(AppLifecycle, ASignalDuringTheQuitsSlowStopWaitsForTheBackend) {
  AppProcess app;
  testworld::set_faults(app.prepare_user_tree(), "korvane_vantor", R"({"stop_delay": 2.0})");
  app.start();
  ASSERT_TRUE(app.wait_for_output("Korvane vantor started", 60s)) << app.output();
  ASSERT_TRUE(app.wait_for_backend(30s)) << app.output();
  const std::vector<pid_t> backend = app.backend_processes();
  ASSERT_EQ(backend.size(), 1u) << describe(backend);
  const pid_t group = backend.front();
  // The backend leads its own process group, so its pid also names the group and the later check
  // covers the children it started.
  ASSERT_EQ(::getpgid(group), group);

  auto quit = app.run_client({"quit"});
  EXPECT_EQ(quit.exit_code, 0) << quit.out << quit.err;
  // This line marks that the stop has begun; a signal sent before it would test an ordinary
  // SIGTERM exit instead.
  ASSERT_TRUE(app.wait_for_output("Stopping Korvane daemon before exit", 10s)) << app.output();
  app.send_signal(SIGTERM);
  auto status = app.wait_exit(40s);
  // Read straight after the exit and before any assertion, so that a backend that outlives the app
  // by a moment is still caught.
  const bool backend_left = testsupport::group_alive(group);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(backend_left) << "the app exited before its backend had stopped\n" << describe(backend);
  const std::string out = app.output();
  EXPECT_EQ(count_of(out, "Received SIGTERM, shutting down..."), 1u) << out;
  EXPECT_EQ(count_of(out, "Stopping Korvane daemon before exit"), 1u) << out;
  // Status 0 shows that the backend finished its slow stop itself; one killed by a signal would
  // not report it.
  EXPECT_EQ(count_of(out, "Korvane vantor exited with status: exit status: 0"), 1u) << out;
  EXPECT_TRUE(app.socket_files().empty());
}

TEST(AppLifecycle, SighupAmongTheOtherSignalsGivesOneOrderlyExit) {
  AppProcess app;
  app.start();
  ASSERT_TRUE(app.wait_for_output("Korvane vantor started", 60s)) << app.output();
  ASSERT_TRUE(app.wait_for_backend(30s)) << app.output();
  // Both socket files must exist now, or finding none after the exit would say nothing.
  EXPECT_EQ(app.socket_files().size(), 2u);

  // As a closed terminal and an impatient user send them.
  app.send_signal(SIGHUP);
  // These two arrive while the exit begun by SIGHUP may already be running, and must not disturb
  // it.
  app.send_signal(SIGINT);
  app.send_signal(SIGTERM);
  auto status = app.wait_exit(40s);
  ASSERT_TRUE(status.has_value()) << app.output();
  EXPECT_EQ(*status, 0);
  const std::string out = app.output();
  EXPECT_EQ(count_of(out, "Received SIGHUP, shutting down..."), 1u) << out;
  // The shared prefix counts the lines of all three signals together: one in total means SIGINT
  // and SIGTERM were not logged as requests of their own.
  EXPECT_EQ(count_of(out, "Received SIG"), 1u) << out;
  EXPECT_EQ(count_of(out, "Stopping Korvane daemon before exit"), 1u) << out;
  EXPECT_TRUE(app.backend_processes().empty()) << describe(app.backend_processes());
  EXPECT_TRUE(app.socket_files().empty());
}

// SIGKILL gives the app no chance to clean up, so its backend stays behind. The next start must
// find that process, stop it and bring up one of its own, without taking the orphan's end for a
// crash.
TEST(AppLifecycle, AfterTheAppWasKilledTheNextStartReplacesItsBackend) {
  AppProcess app;
  app.start();
  ASSERT_TRUE(app.wait_for_output("Korvane vantor started", 60s)) << app.output();
  ASSERT_TRUE(app.wait_for_backend(30s)) << app.output();
  const std::vector<pid_t> before = app.backend_processes();
  ASSERT_EQ(before.size(), 1u) << describe(before);
  const pid_t orphan = before.front();

  // A crash, an OOM kill, a killed session: the backend serves on without its app.
  ::kill(app.pid(), SIGKILL);
  // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  ASSERT_EQ(app.wait_exit(10s).value_or(-1), 128 + SIGKILL);
  // The orphan has to be alive at this point, or the second start would have nothing to replace.
  ASSERT_FALSE(testsupport::process_ended(orphan));

  // The output of both runs is kept in one text. Searching from this offset keeps the first run's
  // "started" line from satisfying the wait for the second.
  const std::size_t mark = app.output().size();
  app.start_again();
  ASSERT_TRUE(app.wait_for_output("Korvane vantor started", 60s, mark)) << app.output().substr(mark);
  ASSERT_TRUE(app.wait_for_backend(30s));
  auto status = app.run_client({"status", "--json"});
  EXPECT_EQ(status.exit_code, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("\"backend_running\":true"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"backend_healthy\":true"), std::string::npos) << status.out;
  const std::vector<pid_t> after = app.backend_processes();
  // Exactly one process, with a pid other than the orphan's, rules out both a second backend
  // beside the old one and the old one being adopted.
  ASSERT_EQ(after.size(), 1u) << describe(after);
  EXPECT_NE(after.front(), orphan);
  EXPECT_TRUE(testsupport::process_ended(orphan));
  const std::string out = app.output().substr(mark);
  EXPECT_NE(out.find("Stopping Korvane vantor left running by an earlier run (pid " + std::to_string(orphan) + ")"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("exited unexpectedly"), std::string::npos) << out;

  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0);
  EXPECT_TRUE(app.backend_processes().empty());
}

// The stub holds the port before the app starts and answers 200, so an answer alone must not count
// as the app's own backend. The app starts nothing, opens nothing, says why in log and notice, and
// stays up to take commands.
TEST(AppLifecycle, AnotherProgramOnThePortIsNotTakenForTheDashboard) {
  probetest::HttpStub other({200});  // answers like a dashboard
  AppOptions options;
  options.port = other.port();
  options.open_on_start = true;
  AppProcess app(options);
  app.start();
  const std::string port = std::to_string(other.port());
  ASSERT_TRUE(app.wait_for_output("Not opening the dashboard: port " + port + " is in use by another program", 60s))
      << app.output();
  const std::string out = app.output();
  EXPECT_NE(out.find("Port " + port + " is in use by another program; not starting Korvane vantor"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("Backend is ready"), std::string::npos) << out;
  EXPECT_EQ(out.find("Korvane vantor started"), std::string::npos) << out;
  EXPECT_TRUE(app.wait_for_journal("\"title\":\"Port " + port + " is in use\"", 5s)) << journal_without_icon(app);
  EXPECT_TRUE(app.wait_for_journal("Status: Stopped", 5s)) << journal_without_icon(app);
  EXPECT_EQ(app.journal().find("\"type\":\"open\""), std::string::npos);

  // The stub still holds the port, so a restart on request must fail as well, and give the client
  // the reason.
  auto restart = app.run_client({"restart"});
  EXPECT_EQ(restart.exit_code, 1) << restart.out << restart.err;
  // Both streams are joined because the test does not care on which of them the client prints the
  // reason.
  EXPECT_NE((restart.out + restart.err).find("port " + port + " is in use by another program"), std::string::npos)
      << restart.out << restart.err;
  EXPECT_TRUE(app.backend_processes().empty());

  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0);
}

// A relative TMPDIR (resolved against the app's working directory, here its HOME) must
// not make the healthy tree look broken to the health probe, whose child runs in "/".
TEST(AppLifecycle, RelativeTmpdirStartsWithoutARepairOrANotice) {
  AppOptions options;
  options.env["TMPDIR"] = "reltmp";
  AppProcess app(options);
  // The directory is made in HOME before the start, as that is where the app will resolve the
  // relative name.
  std::filesystem::create_directory(app.home() / "reltmp");
  app.start();
  ASSERT_TRUE(app.wait_for_output("Korvane vantor started", 60s)) << app.output();
  const std::string out = app.output();
  EXPECT_NE(out.find("Korvane health probe passed"), std::string::npos) << out;
  // This shorter text also covers "Korvane install is broken", so it catches a failed probe
  // whatever follows in the message.
  EXPECT_EQ(out.find("Korvane install"), std::string::npos) << out;
  EXPECT_EQ(app.journal().find("\"type\":\"notify\""), std::string::npos) << journal_without_icon(app);
  // symlink_status does not follow links, so even a dangling link at this name would count as a
  // repair counter left behind.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(app.data_dir() / ".repair-count")));
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0);
}
