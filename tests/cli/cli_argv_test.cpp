// The command line as a user meets it: the built executable run with an argv, its
// standard streams and exit status checked. No terminal is attached here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using testsupport::ProcessResult;

// Subcommands that talk to the app report this without a running app: 3 (not running).
constexpr int kClientWithoutApp = 3;

constexpr const char* kNote =
    "Run 'korvane-desktop open' to start the app and open the dashboard; launching with no "
    "subcommand starts the app when run outside a terminal.\n";
constexpr const char* kHint = "Run with --help for more information.\n";

struct ArgvCase {
  std::vector<std::string> args;
  int status;
  std::vector<std::string> out_has;  // substrings of stdout
  std::vector<std::string> err_has;  // substrings of stderr
  bool out_empty = false;
  bool err_empty = false;
};

ProcessResult run_cli(const std::vector<std::string>& args, const testsupport::TempDir& home) {
  std::vector<std::string> argv{testsupport::desktop_exe().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ProcessOptions opts;
  auto env = testsupport::current_env();
  env["HOME"] = home.path().string();
  env.erase("XDG_DATA_HOME");
  opts.env = env;
  opts.timeout = std::chrono::seconds(20);
  return testsupport::run_process(argv, opts);
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s.empty() ? "(no arguments)" : s;
}

size_t position(const std::string& text, const std::string& what) { return text.find(what); }

TEST(CliArgv, StreamsAndStatuses) {
  const std::vector<ArgvCase> cases = {
      // Help and the refused version option.
      {{"-h"}, 0, {"Korvane Vantor", "--no-open-dashboard", "--use-vantor", "--vantor-channel"}, {}, false, true},
      {{"--version"}, 2, {}, {"--version", kHint}, true, false},
      {{"-V"}, 2, {}, {"-V", kHint}, true, false},
      // --vantor-channel values are exact and listed.
      {{"--vantor-channel", "Stable"}, 2, {}, {"Stable", "stable", "beta"}, true, false},
      {{"--vantor-channel"}, 2, {}, {"--vantor-channel"}, true, false},
      {{"--vantor-channel", "beta", "--vantor-channel", "stable"}, 2, {}, {"--vantor-channel"}, true, false},
      // Application options: accepted before a subcommand, refused after it.
      {{"--no-open-dashboard", "status"}, kClientWithoutApp, {}, {}, false, false},
      {{"status", "--no-open-dashboard"}, 2, {}, {"--no-open-dashboard", kHint}, true, false},
      // api: hidden, requires a method, its help lists the methods.
      {{"api"},
       2,
       {},
       {"Usage: korvane-desktop api", "version", "status", "check-update", "update"},
       true,
       false},
      {{"api", "--help"}, 0, {"Usage: korvane-desktop api", "check-update", "Methods"}, {}, false, true},
      {{"api", "version"}, 0, {}, {}, false, true},
      {{"api", "nope"}, 2, {}, {"nope"}, true, false},
      // Flags take no value, whatever the value.
      {{"status", "--json=false"}, 2, {}, {"--json does not take a value\n", kHint}, true, false},
      {{"status", "--json=true"}, 2, {}, {"--json does not take a value\n"}, true, false},
      {{"status", "--json="}, 2, {}, {"--json does not take a value\n"}, true, false},
      {{"logs", "--follow=yes"}, 2, {}, {"--follow does not take a value\n"}, true, false},
      {{"logs", "--open=1"}, 2, {}, {"--open does not take a value\n"}, true, false},
      {{"--use-vantor=true"}, 2, {}, {"--use-vantor does not take a value\n"}, true, false},
      {{"--no-open-dashboard=false"}, 2, {}, {"--no-open-dashboard does not take a value\n"}, true, false},
      // ...and may not be repeated.
      {{"status", "--json", "--json"}, 2, {}, {"--json"}, true, false},
      {{"logs", "-ff"}, 2, {}, {"--follow"}, true, false},
      {{"--use-vantor", "--use-vantor"}, 2, {}, {"--use-vantor"}, true, false},
      // Positional values.
      {{"backend"}, kClientWithoutApp, {}, {}, false, false},
      {{"backend", "beta"}, kClientWithoutApp, {}, {}, false, false},
      {{"backend", "Beta"}, 2, {}, {"Beta", "stable", "beta"}, true, false},
      {{"backend", "beta", "stable"}, 2, {}, {"stable"}, true, false},
      {{"release-channel", "nightly"}, 2, {}, {"{stable,beta,dev}"}, true, false},
      {{"startup", "yes"}, 2, {}, {"{on,off}"}, true, false},
      // Names are exact: no other case, no underscores, no abbreviations, one subcommand.
      {{"Status"}, 2, {}, {"Status", kHint}, true, false},
      {{"release_channel"}, 2, {}, {"release_channel"}, true, false},
      {{"stat"}, 2, {}, {"stat"}, true, false},
      {{"logs", "--fol"}, 2, {}, {"--fol"}, true, false},
      {{"status", "open"}, 2, {}, {"open"}, true, false},
      {{"help"}, 2, {}, {"help", kHint}, true, false},
      // Every subcommand takes the help option.
      {{"status", "--help"}, 0, {"Usage: korvane-desktop status", "--json"}, {}, false, true},
      {{"logs", "-h"}, 0, {"-f,--follow", "--open"}, {}, false, true},
      {{"backend", "--help"}, 0, {"CHANNEL {stable,beta}"}, {}, false, true},
      // Without a subcommand and without a terminal the app role starts: the role choice
      // is tested in cli_parse_test, the app itself end to end in tests/lib.
  };

  testsupport::TempDir home("kvc");
  for (const auto& c : cases) {
    SCOPED_TRACE(joined(c.args));
    ProcessResult r = run_cli(c.args, home);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.status) << "stdout: " << r.out << "\nstderr: " << r.err;
    for (const auto& s : c.out_has) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\nin stdout:\n" << r.out;
    for (const auto& s : c.err_has) EXPECT_NE(r.err.find(s), std::string::npos) << s << "\nin stderr:\n" << r.err;
    if (c.out_empty) {
      EXPECT_EQ(r.out, "");
    }
    if (c.err_empty) {
      EXPECT_EQ(r.err, "");
    }
    // Every usage error but the bare `api` ends with the parser's hint.
    if (c.status == 2 && c.args != std::vector<std::string>{"api"}) {
      EXPECT_NE(r.err.find(kHint), std::string::npos) << r.err;
    }
  }
}

TEST(CliArgv, TopLevelHelpShowsOptionsSubcommandsInOrderAndTheNote) {
  testsupport::TempDir home("kvc");
  ProcessResult r = run_cli({"--help"}, home);
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::string& out = r.out;
  EXPECT_EQ(out.rfind("Korvane Vantor\n", 0), 0u) << out;
  ASSERT_GE(out.size(), std::string(kNote).size());
  EXPECT_EQ(out.substr(out.size() - std::string(kNote).size()), kNote);

  EXPECT_NE(out.find("Don't open the dashboard in browser on startup"), std::string::npos);
  EXPECT_NE(out.find("Apply the `--vantor-channel` selection (stable or beta) to the vantor. Persists to "
                     "settings \u2014 useful as a fallback when the tray menu is unavailable"),
            std::string::npos);
  EXPECT_NE(out.find("Channel for the Korvane Vantor backend. Only takes effect together with `--use-vantor`"),
            std::string::npos);
  EXPECT_NE(out.find("VANTOR_CHANNEL:{stable,beta}=beta"), std::string::npos) << out;

  // The options in declaration order, then the nine visible subcommands in order.
  std::vector<std::string> in_order = {
      "--no-open-dashboard",
      "--use-vantor",
      "--vantor-channel",
      "  open      ",
      "  backend   ",
      "  release-channel ",
      "  startup   ",
      "  update    ",
      "  logs      ",
      "  restart   ",
      "  quit      ",
      "  status    ",
  };
  size_t last = 0;
  for (const auto& item : in_order) {
    size_t at = position(out, item);
    ASSERT_NE(at, std::string::npos) << item;
    EXPECT_GT(at, last) << item;
    last = at;
  }
  EXPECT_NE(out.find("Open the dashboard in the default browser (starts the app if needed)"), std::string::npos);
  EXPECT_NE(out.find("Show or switch the Korvane release channel"), std::string::npos);
  // api stays hidden and there is no version option.
  EXPECT_EQ(out.find("  api "), std::string::npos);
  EXPECT_EQ(out.find("JSON API"), std::string::npos);
  EXPECT_EQ(out.find("--version"), std::string::npos);
  EXPECT_EQ(out.find("-V"), std::string::npos);

  // -h prints the same text.
  EXPECT_EQ(run_cli({"-h"}, home).out, out);
}

TEST(CliArgv, ApiVersionPrintsTheSchemaLineWithoutTheApp) {
  testsupport::TempDir home("kvc");
  ProcessResult r = run_cli({"api", "version"}, home);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"schema_version\":1}\n");
  EXPECT_EQ(r.err, "");
  // The client role creates nothing in the home directory (no logs, no data directory).
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

TEST(CliArgv, ApiWithoutMethodPrintsItsOwnHelpOnStderr) {
  testsupport::TempDir home("kvc");
  ProcessResult api = run_cli({"api"}, home);
  ProcessResult help = run_cli({"api", "--help"}, home);
  EXPECT_EQ(api.exit_code, 2);
  EXPECT_EQ(api.out, "");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(api.err, help.out);
  EXPECT_NE(help.out.find("Print the API schema version and exit (no running app required)"), std::string::npos);
  EXPECT_NE(help.out.find("Trigger the full update; streams JSON progress then a terminal reply. "
                          "Non-interactive: the backend is restarted without any confirmation, so an "
                          "unattended remote vantor recovers on its own"),
            std::string::npos);
  // The closing note belongs to the top level only.
  EXPECT_EQ(help.out.find("Run 'korvane-desktop open'"), std::string::npos);
}

}  // namespace
