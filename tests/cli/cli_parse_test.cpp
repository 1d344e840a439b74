// Decoding a parsed command line into cli::Cli, its debug text, and the role choice.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/conversions.h"
#include "cli/role.h"

namespace {

using cli::ApiMethod;
using cli::Cli;
using cli::CliCommand;
using cli::OnOff;
using cli::ReleaseChannelArg;
using cli::VantorChannelArg;

// Outcome of one parse. Either `cli` is set and `status` keeps its -1, or `cli` is empty and
// `status` holds the exit status. Since -1 is neither 0 nor 2, a test that expects help or a usage
// error fails if the arguments were decoded after all.
struct Parsed {
  std::optional<Cli> cli;
  int status = -1;
  std::string out;
  std::string err;
};

// Takes the arguments without the program name and gives the parser string streams, so a test can
// compare what would go to stdout and stderr without starting a process.
Parsed parse(const std::vector<std::string>& args) {
  std::ostringstream out, err;
  cli::ParseOutcome r = cli::parse_args(args, out, err);
  Parsed p;
  // The outcome holds either a Cli or an int; std::get would throw for anything else, which gtest
  // reports as a failure.
  if (auto* c = std::get_if<Cli>(&r)) p.cli = *c;
  else p.status = std::get<int>(r);
  p.out = out.str();
  p.err = err.str();
  return p;
}

// Each row is checked three ways: the decoded variant, its debug text and the subcommand name
// taken back from the variant.
TEST(CliParse, SubcommandsDecodeToTheirVariants) {
  struct Case {
    std::vector<std::string> args;
    CliCommand expected;
    std::string debug;
  };
  // A left-out positional value must decode to None, not to a default. The `logs` rows show that
  // -f equals --follow and that the order of flags doesn't matter.
  const std::vector<Case> cases = {
      {{"open"}, {CliCommand::Open{}}, "Open"},
      {{"backend"}, {CliCommand::Backend{}}, "Backend { channel: None }"},
      {{"backend", "beta"}, {CliCommand::Backend{VantorChannelArg::Beta}}, "Backend { channel: Some(Beta) }"},
      {{"backend", "stable"}, {CliCommand::Backend{VantorChannelArg::Stable}}, "Backend { channel: Some(Stable) }"},
      {{"release-channel"}, {CliCommand::ReleaseChannel{}}, "ReleaseChannel { channel: None }"},
      {{"release-channel", "dev"},
       {CliCommand::ReleaseChannel{ReleaseChannelArg::Dev}},
       "ReleaseChannel { channel: Some(Dev) }"},
      {{"startup"}, {CliCommand::Startup{}}, "Startup { state: None }"},
      {{"startup", "on"}, {CliCommand::Startup{OnOff::On}}, "Startup { state: Some(On) }"},
      {{"startup", "off"}, {CliCommand::Startup{OnOff::Off}}, "Startup { state: Some(Off) }"},
      {{"update"}, {CliCommand::Update{}}, "Update"},
      {{"logs"}, {CliCommand::Logs{false, false}}, "Logs { follow: false, open: false }"},
      {{"logs", "-f"}, {CliCommand::Logs{true, false}}, "Logs { follow: true, open: false }"},
      {{"logs", "--follow"}, {CliCommand::Logs{true, false}}, "Logs { follow: true, open: false }"},
      {{"logs", "--open"}, {CliCommand::Logs{false, true}}, "Logs { follow: false, open: true }"},
      {{"logs", "--follow", "--open"}, {CliCommand::Logs{true, true}}, "Logs { follow: true, open: true }"},
      {{"logs", "--open", "-f"}, {CliCommand::Logs{true, true}}, "Logs { follow: true, open: true }"},
      {{"restart"}, {CliCommand::Restart{}}, "Restart"},
      {{"quit"}, {CliCommand::Quit{}}, "Quit"},
      {{"status"}, {CliCommand::Status{false}}, "Status { json: false }"},
      {{"status", "--json"}, {CliCommand::Status{true}}, "Status { json: true }"},
      {{"api", "version"}, {CliCommand::Api{ApiMethod::Version}}, "Api(Version)"},
      {{"api", "status"}, {CliCommand::Api{ApiMethod::Status}}, "Api(Status)"},
      {{"api", "check-update"}, {CliCommand::Api{ApiMethod::CheckUpdate}}, "Api(CheckUpdate)"},
      {{"api", "update"}, {CliCommand::Api{ApiMethod::Update}}, "Api(Update)"},
  };
  for (const auto& c : cases) {
    // Only the first two words are traced, so {"logs", "--follow"} and {"logs", "--follow",
    // "--open"} both show as "logs --follow"; the expected value in the failure tells them apart.
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Parsed p = parse(c.args);
    // ASSERT rather than EXPECT here and on the next line, because the checks below dereference
    // both optionals. A failure therefore also skips the remaining rows.
    ASSERT_TRUE(p.cli) << p.err;
    ASSERT_TRUE(p.cli->command);
    EXPECT_EQ(*p.cli->command, c.expected);
    EXPECT_EQ(cli::debug_text(*p.cli->command), c.debug);
    // The first argument doubles as the expected name, so a row must start with its subcommand and
    // can't put application options before it.
    EXPECT_EQ(cli::subcommand_name(*p.cli->command), c.args.front());
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
  }
}

TEST(CliParse, ApplicationOptionsAndDebugText) {
  Parsed bare = parse({});
  ASSERT_TRUE(bare.cli);
  // No arguments is a successful parse that yields the defaults, with no command, rather than a
  // usage error.
  EXPECT_EQ(*bare.cli, Cli{});
  EXPECT_EQ(cli::debug_text(*bare.cli),
            "Cli { command: None, no_open_dashboard: false, use_vantor: false, vantor_channel: Beta }");

  Parsed chosen = parse({"--use-vantor", "--vantor-channel", "stable"});
  ASSERT_TRUE(chosen.cli);
  // This goes through the fmt formatter instead of calling debug_text, and must give the same form
  // of text after the prefix.
  EXPECT_EQ(fmt::format("CLI args: {}", *chosen.cli),
            "CLI args: Cli { command: None, no_open_dashboard: false, use_vantor: true, vantor_channel: Stable }");

  Parsed equals_form = parse({"--vantor-channel=stable", "--no-open-dashboard"});
  ASSERT_TRUE(equals_form.cli);
  EXPECT_EQ(cli::debug_text(*equals_form.cli),
            "Cli { command: None, no_open_dashboard: true, use_vantor: false, vantor_channel: Stable }");

  // Accepted (and ignored by the client) before a subcommand.
  Parsed before = parse({"--no-open-dashboard", "status", "--json"});
  ASSERT_TRUE(before.cli);
  EXPECT_EQ(cli::debug_text(*before.cli),
            "Cli { command: Some(Status { json: true }), no_open_dashboard: true, use_vantor: false, "
            "vantor_channel: Beta }");
}

TEST(CliParse, UsageErrorsAndHelp) {
  Parsed help = parse({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, cli::help_text());
  EXPECT_EQ(help.err, "");

  Parsed flag_value = parse({"status", "--json=false"});
  EXPECT_EQ(flag_value.status, 2);
  // The whole text is compared, so the hint line and the final newline count too.
  EXPECT_EQ(flag_value.err, "--json does not take a value\nRun with --help for more information.\n");
  EXPECT_EQ(flag_value.out, "");

  // After "--" nothing is a flag any more; the value is then an unexpected argument.
  Parsed after_dashes = parse({"logs", "--", "--follow=x"});
  EXPECT_EQ(after_dashes.status, 2);
  // The status is 2 with or without the "--", so only the message shows that the flag check left
  // this argument alone.
  EXPECT_EQ(after_dashes.err.find("does not take a value"), std::string::npos) << after_dashes.err;

  Parsed api = parse({"api"});
  EXPECT_EQ(api.status, 2);
  EXPECT_EQ(api.out, "");
  // Both forms print the same help; a bare `api` sends it to stderr with status 2.
  EXPECT_EQ(api.err, parse({"api", "--help"}).out);

  // Values that are not UTF-8 match no name.
  Parsed bad_bytes = parse({"backend", "be\xFFta"});
  // The byte 0xFF never occurs in UTF-8. The escape ends before the `t` because that is not a hex
  // digit; a following letter from a to f would become part of it.
  EXPECT_EQ(bad_bytes.status, 2);
}

TEST(CliParse, ValueNamesAndTheNameTest) {
  EXPECT_EQ(cli::value_name(VantorChannelArg::Beta), "beta");
  EXPECT_EQ(cli::value_name(ReleaseChannelArg::Dev), "dev");
  EXPECT_EQ(cli::value_name(OnOff::Off), "off");
  EXPECT_EQ(cli::value_name(ApiMethod::CheckUpdate), "check-update");
  // The enum must be named explicitly, since "beta" is also a VantorChannelArg value and the
  // argument alone can't select the type.
  EXPECT_EQ(cli::value_from_name<ReleaseChannelArg>("beta"), ReleaseChannelArg::Beta);
  EXPECT_EQ(cli::value_from_name<ReleaseChannelArg>("Beta"), std::nullopt);

  // Includes `api`, which the top-level help doesn't list.
  for (auto name : {"open", "backend", "release-channel", "startup", "update", "logs", "restart", "quit",
                    "status", "api"})
    EXPECT_TRUE(cli::is_subcommand_name(name)) << name;
  // Near misses: wrong case, an underscore, an abbreviation, the empty name, and `check-update`
  // and `version`, which are methods of `api` and not subcommands.
  for (auto name : {"help", "Status", "release_channel", "stat", "check-update", "version", ""})
    EXPECT_FALSE(cli::is_subcommand_name(name)) << name;
}

TEST(CliParse, ConversionsToSettingsAndRequests) {
  // Each value stands for the settings value of the same name, through the wire names.
  EXPECT_EQ(settings::json_name(cli::to_backend(VantorChannelArg::Stable)), "vantor_stable");
  // Backend names carry a "vantor_" prefix, so beta becomes "vantor_beta", while the release
  // channels below keep the command-line name unchanged.
  EXPECT_EQ(settings::json_name(cli::to_backend(VantorChannelArg::Beta)), "vantor_beta");
  for (auto v : {ReleaseChannelArg::Stable, ReleaseChannelArg::Beta, ReleaseChannelArg::Dev})
    EXPECT_EQ(settings::json_name(cli::to_release_channel(v)), cli::value_name(v));
  EXPECT_TRUE(cli::to_enable(OnOff::On));
  EXPECT_FALSE(cli::to_enable(OnOff::Off));
}

TEST(CliRole, ChoiceTable) {
  const Cli bare{};
  Cli with_subcommand{};
  with_subcommand.command = CliCommand{CliCommand::Status{}};
  Cli flags_only{};
  flags_only.no_open_dashboard = true;

  // Points at the Cli objects above, which must outlive the table.
  struct Case {
    bool interactive;
    int argc;
    const Cli* cli;
    cli::Role role;
  };
  // A subcommand gives Client whether or not the session is interactive. Without one, Help needs
  // both an interactive session and argc below 2: {true, 1} gives Help, but {true, 2} with only a
  // flag gives App. argc counts the program name, so 1 means no arguments.
  const std::vector<Case> cases = {
      {true, 1, &bare, cli::Role::Help},
      {true, 0, &bare, cli::Role::Help},  // an empty argument vector
      {false, 1, &bare, cli::Role::App},
      {false, 0, &bare, cli::Role::App},
      {true, 2, &flags_only, cli::Role::App},  // the login item from a terminal
      {false, 2, &flags_only, cli::Role::App},
      {true, 2, &with_subcommand, cli::Role::Client},
      {false, 2, &with_subcommand, cli::Role::Client},
  };
  for (const auto& c : cases) {
    // The trace leaves out which Cli was used, so the flags_only and with_subcommand rows read
    // alike; the expected role distinguishes them.
    SCOPED_TRACE(testing::Message() << "interactive=" << c.interactive << " argc=" << c.argc);
    EXPECT_EQ(cli::choose_role(c.interactive, c.argc, *c.cli), c.role);
  }
}

}  // namespace
