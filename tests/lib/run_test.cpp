/*
 * Checks how a start picks its backend and plugins, how it fails, and how a second start gives way
 * to a running instance. The choice tests call the library in this process and compare with fixed
 * values. The others run the lib_run helper with a mode word in an environment rooted in a
 * temporary HOME, then judge it by exit status or signal, standard error and the log files below
 * that HOME. The hand-over test keeps one instance alive while another starts, so both must get
 * the same environment.
 */
#include "lib/run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/process/process.h"
#include "support/test_support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

TEST(BackendOverride, OnlyWithUseVantor) {
  struct Case {
    bool use_vantor;
    std::optional<cli::VantorChannelArg> channel;  // none: the option's default (beta)
    std::optional<settings::Backend> expected;
  };
  const Case cases[] = {
      {false, std::nullopt, std::nullopt},
      {true, std::nullopt, settings::Backend::VantorBeta},
      {false, cli::VantorChannelArg::Stable, std::nullopt},
      {true, cli::VantorChannelArg::Stable, settings::Backend::VantorStable},
      {true, cli::VantorChannelArg::Beta, settings::Backend::VantorBeta},
  };
  for (const auto& c : cases) {
    cli::Cli cli;
    cli.use_vantor = c.use_vantor;
    // Without a channel the field keeps the default that cli::Cli gives it, so {true, nullopt}
    // tests that default and must end at VantorBeta.
    if (c.channel) cli.vantor_channel = *c.channel;
    EXPECT_EQ(lib::backend_override(cli), c.expected);
  }
}

TEST(DefaultPlugins, SevenInOrderWithSingleInstanceLast) {
  std::vector<std::string> names;
  for (const auto& p : lib::default_plugins()) names.emplace_back(p->name());
  EXPECT_EQ(names, (std::vector<std::string>{"shell", "notification", "process", "dialog", "updater", "autostart",
                                             "single-instance"}));
}

// The environment of an application run: its own HOME and runtime directory, headless.
std::map<std::string, std::string> app_env(const TempDir& dir) {
  std::filesystem::create_directories(dir / "rt");
  ::chmod((dir / "rt").c_str(), 0700);
  // Starts from the test's own environment and then drops what could redirect the run: a leftover
  // XDG_DATA_HOME, for one, would put the logs outside the place where daily_log() looks.
  auto env = testsupport::current_env();
  env["HOME"] = dir.path().string();
  env["XDG_RUNTIME_DIR"] = (dir / "rt").string();
  env["KORVANE_DESKTOP_UI"] = "headless";
  for (const char* drop : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY", "KORVANE_DESKTOP_LOG",
                           "KORVANE_DESKTOP_HEADLESS_JOURNAL", "KORVANE_DESKTOP_HEADLESS_SCRIPT"})
    env.erase(drop);
  return env;
}

std::string helper() { return (testsupport::helper_dir() / "lib_run").string(); }

TEST(Run, ContextFailureExits101WithOneLine) {
  TempDir dir;
  testsupport::ProcessOptions opts;
  opts.env = app_env(dir);
  for (const char* mode : {"context_fail", "context_panic"}) {
    auto r = testsupport::run_process({helper(), mode}, opts);
    EXPECT_EQ(r.exit_code, 101) << mode;
    std::string expected = std::string("the generated application context failed during creation: ") +
                           (std::string(mode) == "context_fail" ? "boom" : "panicked: kaboom") + "\n";
    // Standard error is compared whole, so a second line or a missing newline fails as well as a
    // wrong reason.
    EXPECT_EQ(r.err, expected);
  }
}

TEST(Run, FailingPluginInitAbortsTheBuild) {
  TempDir dir;
  testsupport::ProcessOptions opts;
  opts.env = app_env(dir);
  auto r = testsupport::run_process({helper(), "plugin_fail"}, opts);
  // The build ends in an abort, so the run is judged by the signal that ended it and not by an
  // exit code.
  EXPECT_EQ(r.term_signal, SIGABRT);
  EXPECT_EQ(r.err, "error while building the Korvane Vantor application: failed to initialise the fake plugin: boom\n");
}

// Joins all files of the logs directory. With the error_code form a directory that does not exist
// yet is an empty range, so polling before the first instance has made it gives "" instead of
// throwing.
std::string daily_log(const TempDir& dir) {
  std::string all;
  auto logs = dir / ".local/share/io.korvane.desktop/logs";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(logs, ec)) all += testsupport::read_file(e.path());
  return all;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST(Run, SecondStartHandsOverAndExitsZero) {
  TempDir dir;
  auto env = app_env(dir);
  platform::process::Command first_cmd(helper());
  first_cmd.arg("app").arg("--no-open-dashboard");
  for (const auto& [k, v] : env) first_cmd.env(k, v);
  // Leaving a name out of the map does not unset it in an environment the child inherits, so the
  // names app_env() erased are removed from the command too.
  for (const char* drop : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "DISPLAY", "WAYLAND_DISPLAY", "KORVANE_DESKTOP_LOG",
                           "KORVANE_DESKTOP_HEADLESS_JOURNAL", "KORVANE_DESKTOP_HEADLESS_SCRIPT"})
    first_cmd.env_remove(drop);
  first_cmd.set_stdout(platform::process::Stdio::null());
  auto first = platform::process::spawn(first_cmd);
  ASSERT_TRUE(first);
  // SIGTERM is blocked in the application (its signal watcher comes with setup): the
  // first instance is ended with SIGKILL, also when an assertion fails early.
  struct Reaper {
    // A reference, so the reaper must be declared after `first`: locals go in reverse order, and
    // the child is killed and waited for while it and the temporary HOME still exist.
    platform::process::Child& child;
    ~Reaper() {
      child.signal(SIGKILL);
      (void)child.wait();
    }
  } reap{*first};
  // Polls for up to 1000 x 10 ms = 10 s. The loop also ends on a timeout, so the assertion after
  // it repeats the search.
  for (int i = 0; i < 1000 && daily_log(dir).find("Setting up Korvane Vantor") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_NE(daily_log(dir).find("Setting up Korvane Vantor"), std::string::npos) << daily_log(dir);
  // SIGHUP, SIGINT and SIGTERM blocked (for the signal watcher), SIGPIPE ignored.
  std::string status = testsupport::read_file("/proc/" + std::to_string(first->id()) + "/status");
  // Reads the 16 hex digits after "SigBlk:" and a tab, which is what the + 2 skips. A missing
  // field gives 0 and fails the checks below.
  auto mask = [&](const std::string& field) {
    auto pos = status.find(field + ":\t");
    return pos == std::string::npos ? 0 : std::stoull(status.substr(pos + field.size() + 2, 16), nullptr, 16);
  };
  // Signal n is bit n - 1: SIGHUP (1) is 0x1, SIGINT (2) is 0x2 and SIGTERM (15) is 0x4000,
  // together 0x4003. SIGPIPE (13) is 0x1000.
  EXPECT_EQ(mask("SigBlk") & 0x4003, 0x4003u);
  EXPECT_EQ(mask("SigIgn") & 0x1000, 0x1000u);

  std::filesystem::create_directory(dir / "from here");
  testsupport::ProcessOptions opts;
  opts.env = env;
  opts.cwd = dir / "from here";
  opts.timeout = 10s;
  auto start = std::chrono::steady_clock::now();
  auto second = testsupport::run_process({helper(), "app", "--use-vantor"}, opts);
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  std::string expected_line = "Single instance triggered from \"" + (dir / "from here").string() + "\" with args [\"" +
                              helper() + "\", \"app\", \"--use-vantor\"]";
  // The second process may have ended before the first has logged the hand-over, so the record
  // gets up to 5 s to appear.
  for (int i = 0; i < 500 && daily_log(dir).find(expected_line) == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  std::string log = daily_log(dir);
  // Both processes log to the same directory: each says that it starts, but only one may go on to
  // set up.
  EXPECT_EQ(count(log, "Starting Korvane Vantor"), 2u) << log;
  EXPECT_EQ(count(log, "Setting up Korvane Vantor"), 1u) << log;
  EXPECT_EQ(
      count(log, "CLI args: Cli { command: None, no_open_dashboard: false, use_vantor: true, vantor_channel: Beta }"),
      1u)
      << log;
  EXPECT_EQ(count(log, "Desktop backend: headless"), 1u) << log;
  EXPECT_NE(log.find(expected_line), std::string::npos) << log;
}

}  // namespace
