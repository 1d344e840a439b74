// The backend's owner end to end, with the real binary: a backend of ours left behind by a
// killed run is recognised by what it is (recorded or not, whatever port or config_dir it
// was started with), and a listener of anyone else on the port is never taken for ours.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/json.h"
#include "platform/process/process.h"
#include "support/app_process.h"
#include "support/test_support.h"
#include "support/test_world.h"
#include "util/temp_name.h"

namespace fs = std::filesystem;
using testsupport::count_of;
using namespace std::chrono_literals;
using testsupport::AppOptions;
using testsupport::AppProcess;

namespace {


// The pid the backend record names; 0 when there is none.
pid_t recorded_pid(const AppProcess& app) {
  auto value = json::parse(testsupport::read_file(app.data_dir() / "backend.json"));
  if (!value || !value->is_object()) return 0;
  const json::Value* pid = value->as_object().find("pid");
  return pid && pid->is_number() ? static_cast<pid_t>(pid->as_number().as_u64()) : 0;
}

// The temporary files of record writes in the data directory.
std::vector<fs::path> record_temp_files(const AppProcess& app) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(app.data_dir(), ec))
    if (util::parse_temp_name(e.path().filename().native(), "backend.json")) found.push_back(e.path());
  return found;
}

// Kills the groups of backends that a failing test may leave behind in other places than
// the world's configuration directory.
struct KillGroupsOnExit {
  std::vector<pid_t> groups;
  ~KillGroupsOnExit() {
    for (pid_t g : groups) ::killpg(g, SIGKILL);
  }
};

// Waits until the start whose output begins at byte `mark` has started the backend or
// given up; true when it started.
bool backend_started(AppProcess& app, std::size_t mark) {
  std::string out;
  const bool settled = testsupport::wait_until(
      [&] {
        out = app.output().substr(mark);
        return out.find("Korvane vantor started") != std::string::npos ||
               out.find("not starting Korvane vantor") != std::string::npos;
      },
      60s);
  return settled && out.find("Korvane vantor started") != std::string::npos;
}

bool answers(std::uint16_t port) {
  auto r = testworld::http_get(port, "/", 500ms);
  return r && r->status == 200;
}

}  // namespace

TEST(BackendOwnerE2E, AKillBeforeTheRecordIsWrittenLeavesNothingTheNextStartCannotRecognise) {
  const fs::path strace = "/usr/bin/strace";
  if (!fs::exists(strace)) GTEST_SKIP() << "strace is not installed (scripts/install-deps)";

  AppProcess app;
  (void)app.prepare_user_tree();  // nothing to copy while traced
  const fs::path record = app.data_dir() / "backend.json";
  // The application waits for a word on a FIFO, then becomes korvane-desktop under the
  // same pid: its record's temporary names (util::temp_name_for) are known
  // before it runs, and strace, attached meanwhile, holds the rename that would put the
  // record in place, and only that one (-P matches the rename's first path). A SIGKILL
  // of the application lands once strace lets go of it, before the rename is made.
  const fs::path go = app.home() / "go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  app.set_command({"/bin/sh", "-c", "read go < \"$0\"; exec \"$@\"", go.string(), testsupport::desktop_exe().string()});
  app.start();
  const pid_t writer = app.pid();
  namespace process = platform::process;
  process::Command trace(strace);
  trace.args({"-f", "-qq", "-o", "/dev/null", "-e", "signal=none", "-p", std::to_string(writer), "-e",
              "trace=rename,renameat,renameat2", "-e", "inject=rename,renameat,renameat2:delay_enter=60000000"})
      .set_stdout(process::Stdio::null())
      .set_stderr(process::Stdio::null())
      .group(process::Group::Own);
  for (int n = 0; n < 64; ++n)
    trace.args({"-P", (app.data_dir() / util::temp_name_for("backend.json", writer, n)).string()});
  auto spawned = process::spawn(trace);
  ASSERT_TRUE(spawned) << spawned.error().chain();
  std::optional<process::Child> tracer(std::move(*spawned));
  struct EndTracer {
    std::optional<process::Child>& child;
    ~EndTracer() {
      if (!child) return;
      child->signal_group(SIGKILL);
      (void)child->wait();
    }
  } end_tracer{tracer};
  const auto traced = [&] {
    const std::string status = testsupport::read_file("/proc/" + std::to_string(writer) + "/status");
    const auto at = status.find("TracerPid:");
    return at != std::string::npos && std::atoi(status.c_str() + at + 10) != 0;
  };
  if (!testsupport::wait_until([&] { return traced() || tracer->try_wait().value_or(std::nullopt).has_value(); }, 20s) ||
      !traced())
    GTEST_SKIP() << "strace cannot attach here (ptrace not allowed?)";
  int fifo = -1;
  ASSERT_TRUE(testsupport::wait_until([&] { return (fifo = ::open(go.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, 10s));
  ASSERT_EQ(::write(fifo, "go\n", 3), 3);
  ::close(fifo);

  ASSERT_TRUE(testsupport::wait_until([&] { return !record_temp_files(app).empty(); }, 60s)) << app.output();
  const fs::path temp = record_temp_files(app).front();
  ASSERT_EQ(::kill(writer, SIGKILL), 0);
  tracer->signal_group(SIGKILL);  // its tracees go on untraced
  (void)tracer->wait();
  tracer.reset();
  ASSERT_EQ(app.wait_exit(10s).value_or(-1), 128 + SIGKILL);

  // Its backend serves on, unrecorded.
  ASSERT_TRUE(app.wait_for_backend(30s)) << app.output();
  const std::vector<pid_t> before = app.backend_processes();
  ASSERT_EQ(before.size(), 1u);
  const pid_t orphan = before.front();
  KillGroupsOnExit guard{{orphan}};
  ASSERT_FALSE(fs::exists(record));
  ASSERT_TRUE(fs::exists(temp));
  ASSERT_EQ(app.output().find("Korvane vantor started"), std::string::npos) << "the start was not held";
  ASSERT_FALSE(testsupport::process_ended(orphan));

  // The next start knows it for ours: stops it, starts its own, clears the leftover.
  app.set_command({});
  const std::size_t mark = app.output().size();
  app.start_again();
  ASSERT_TRUE(backend_started(app, mark)) << app.output().substr(mark);
  ASSERT_TRUE(app.wait_for_backend(30s));
  const std::string out = app.output().substr(mark);
  EXPECT_NE(out.find("Stopping Korvane vantor left running by an earlier run (pid " + std::to_string(orphan) + ")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Removed \"" + temp.string() + "\""), std::string::npos) << out;
  EXPECT_EQ(out.find("another program"), std::string::npos) << out;
  EXPECT_EQ(out.find("exited unexpectedly"), std::string::npos) << out;
  EXPECT_EQ(app.journal().find("\"type\":\"notify\""), std::string::npos) << app.journal();
  EXPECT_TRUE(record_temp_files(app).empty());
  EXPECT_TRUE(testsupport::process_ended(orphan));
  const std::vector<pid_t> after = app.backend_processes();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after.front(), orphan);
  EXPECT_EQ(recorded_pid(app), after.front());

  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0);
  EXPECT_TRUE(app.backend_processes().empty());
}

TEST(BackendOwnerE2E, AfterAKillAChangedPortOrConfigDirStillStopsTheOldBackend) {
  AppProcess app;
  testsupport::start_ready(app);
  KillGroupsOnExit guard;
  pid_t orphan = recorded_pid(app);
  ASSERT_GT(orphan, 0);
  guard.groups.push_back(orphan);

  struct Step {
    const char* what;
    std::uint16_t port;
    fs::path config_dir;
  };
  const std::uint16_t port2 = testworld::free_port();
  const std::uint16_t port3 = testworld::free_port();
  const std::vector<Step> steps = {
      {"the port changed", port2, app.config_dir()},
      {"config_dir changed", port2, app.home() / "cfg two"},
      {"both changed", port3, app.home() / "cfg three"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // The run is killed, the settings change, the application starts again.
    ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
    ASSERT_TRUE(app.wait_exit(10s).has_value());
    ASSERT_FALSE(testsupport::process_ended(orphan));
    testsupport::write_file(app.data_dir() / "settings.json",
                            "{\"port\":" + std::to_string(step.port) + ",\"config_dir\":\"" +
                                step.config_dir.string() +
                                "\",\"open_on_start\":false,\"launch_at_startup\":false}\n");
    const std::size_t mark = app.output().size();
    app.start_again();
    ASSERT_TRUE(backend_started(app, mark)) << app.output().substr(mark);
    ASSERT_TRUE(testsupport::wait_until([&] { return answers(step.port); }, 30s));
    const std::string out = app.output().substr(mark);
    EXPECT_NE(out.find("Stopping Korvane vantor left running by an earlier run (pid " + std::to_string(orphan) + ")"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("another program"), std::string::npos) << out;
    EXPECT_TRUE(testsupport::process_ended(orphan));
    orphan = recorded_pid(app);
    ASSERT_GT(orphan, 0);
    guard.groups.push_back(orphan);
  }
  ASSERT_TRUE(app.wait_for_output("Control server listening on", 10s));
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0);
  EXPECT_TRUE(testsupport::process_ended(orphan));
}

TEST(BackendOwnerE2E, AnotherUsersListenerAfterOurSpawnIsNeverTakenForOurBackend) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is not installed";

  AppOptions options;
  options.open_on_start = true;
  AppProcess app(options);
  // Our backend listens only once this file exists: the other user binds the port in
  // between, right after our port check and spawn.
  const fs::path go = app.home() / "go";
  testworld::set_faults(app.prepare_user_tree(), "korvane_vantor", "{\"listen_when\": \"" + go.string() + "\"}");
  const std::string port = std::to_string(app.port());

  namespace process = platform::process;
  std::optional<process::Child> other;
  const auto other_listens = [&] {
    process::Command command("/usr/bin/setpriv");
    command.args({"--reuid=65534", "--regid=65534", "--clear-groups", testworld::SYSTEM_PYTHON, "-m", "http.server",
                  "--bind", "127.0.0.1", "--directory", "/", port})
        .current_dir("/")
        .set_stdout(process::Stdio::null())
        .set_stderr(process::Stdio::null())
        .group(process::Group::Own);
    auto spawned = process::spawn(command);
    ASSERT_TRUE(spawned) << spawned.error().chain();
    other.emplace(std::move(*spawned));
    ASSERT_TRUE(testsupport::wait_until([&] { return answers(app.port()); }, 20s)) << "the other user's server never answered";
  };
  const auto other_ends = [&] {
    if (!other) return;
    other->signal_group(SIGKILL);
    (void)other->wait();
    other.reset();
  };
  struct EndOther {
    std::function<void()> end;
    ~EndOther() { end(); }
  } end_other{other_ends};

  // At start: the other user's page answers 200 while ours never listens (address in use).
  app.start();
  ASSERT_TRUE(app.wait_for_output("Korvane vantor started", 60s)) << app.output();
  other_listens();
  testsupport::write_file(go, "");
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const std::string out = app.output();
        return out.find("Not opening the dashboard") != std::string::npos ||
               out.find("Backend is ready") != std::string::npos;
      },
      60s))
      << app.output();
  std::string out = app.output();
  EXPECT_EQ(out.find("Backend is ready"), std::string::npos) << out;
  EXPECT_NE(out.find("Korvane vantor exited unexpectedly with status: exit status: 1"), std::string::npos) << out;
  EXPECT_NE(out.find("Not opening the dashboard: Korvane vantor is not running"), std::string::npos) << out;
  EXPECT_EQ(app.journal().find("\"type\":\"open\""), std::string::npos);
  ASSERT_TRUE(app.wait_for_output("Control server listening on", 10s));
  auto status = app.run_client({"status", "--json"});
  EXPECT_NE(status.out.find("\"backend_healthy\":false"), std::string::npos) << status.out;

  // A restart: the port is free at its check; the other user binds it right after our
  // spawn. The restart does not report our dashboard ready.
  other_ends();
  fs::remove(go);
  const std::size_t mark = app.output().size();
  auto restart = std::async(std::launch::async, [&] { return app.run_client({"restart"}, 90s); });
  ASSERT_TRUE(app.wait_for_output("Korvane vantor started", 60s, mark)) << app.output().substr(mark);
  other_listens();
  testsupport::write_file(go, "");
  ASSERT_EQ(restart.wait_for(90s), std::future_status::ready);
  const auto restarted = restart.get();
  EXPECT_EQ(restarted.exit_code, 1) << restarted.out << restarted.err;
  EXPECT_EQ((restarted.out + restarted.err).find("restarted and ready"), std::string::npos)
      << restarted.out << restarted.err;
  out = app.output().substr(mark);
  EXPECT_EQ(out.find("Backend is ready"), std::string::npos) << out;
  EXPECT_EQ(count_of(out, "Backend exited before it was ready"), 1u) << out;
  status = app.run_client({"status", "--json"});
  EXPECT_NE(status.out.find("\"backend_healthy\":false"), std::string::npos) << status.out;
  EXPECT_EQ(app.journal().find("\"type\":\"open\""), std::string::npos);

  other_ends();
  app.send_signal(SIGTERM);
  EXPECT_EQ(app.wait_exit(40s).value_or(-1), 0);
}
