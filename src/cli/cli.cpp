/*
 * Defines the command line with CLI11 and turns the arguments into a typed Cli value or an exit
 * status. Cli::build_command registers options and subcommands without binding variables; after a
 * parse, Cli::from_parsed reads them back by name, so the names used in both places must agree.
 * parse_args drives this order and handles two cases itself: a flag written with a value, before
 * parsing, and `api` without a method, after it. The debug_text functions render the decoded
 * result as text.
 */
#include "cli/cli.h"

#include <CLI/CLI.hpp>

#include <array>
#include <iostream>
#include <utility>

namespace cli {

namespace {

constexpr std::array<std::string_view, 2> VANTOR_CHANNEL_NAMES = {"stable", "beta"};
constexpr std::array<std::string_view, 3> RELEASE_CHANNEL_NAMES = {"stable", "beta", "dev"};
constexpr std::array<std::string_view, 2> ON_OFF_NAMES = {"on", "off"};
// These spellings must match the method subcommands registered under `api`. A name that was
// registered but not listed here would decode as the fallback, Version.
constexpr std::array<std::string_view, 4> API_METHOD_NAMES = {"version", "status", "check-update",
                                                              "update"};

// The order matters: subcommand_name indexes this table with the variant index of a CliCommand, so
// the entries must follow the order of the variant's alternatives. The list also decides which
// parsed subcommands from_parsed decodes.
constexpr std::array<std::string_view, 10> SUBCOMMAND_NAMES = {
    "open", "backend", "release-channel", "startup", "update",
    "logs", "restart", "quit",            "status",  "api"};

constexpr const char* PROGRAM_NAME = "korvane-desktop";
constexpr const char* DESCRIPTION = "Korvane Vantor";
constexpr const char* CLOSING_NOTE =
    "Run 'korvane-desktop open' to start the app and open the dashboard; launching with no "
    "subcommand starts the app when run outside a terminal.";

// Flags that take no value. CLI11 would accept `--json=true`; these are refused up front.
constexpr std::array<std::string_view, 5> VALUELESS_FLAGS = {"--no-open-dashboard", "--use-vantor",
                                                             "--follow", "--open", "--json"};

template <class E>
std::vector<std::string> names_vector() {
  std::vector<std::string> out;
  for (auto n : value_names<E>()) out.emplace_back(n);
  return out;
}

// The default text of --vantor-channel: the name of the default value, derived once.
const std::string& vantor_channel_default_text() {
  // Taken from a default-constructed Cli, so the help text cannot drift from the value used when
  // the option is absent.
  static const std::string text(value_name(Cli{}.vantor_channel));
  return text;
}

// Registers an option that takes no argument; giving it twice is a parse error. A new flag also
// needs its long name in VALUELESS_FLAGS, or the check ahead of the parser will not refuse the
// "=value" form.
CLI::Option* add_flag(CLI::App& app, const std::string& name, const std::string& help) {
  // The callback is empty because nothing is stored during parsing: the option keeps its own
  // results, and flag_given and option_value read them afterwards.
  CLI::Option* opt = app.add_option(name, CLI::callback_t(), help, false);
  opt->expected(0);
  opt->required(false);
  opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  opt->disable_flag_override();
  return opt;
}

// An option taking one value of E, matched exactly against the names of E.
template <class E>
CLI::Option* add_value(CLI::App& app, const std::string& name, const std::string& help) {
  CLI::Option* opt = app.add_option(name, CLI::callback_t(), help, false);
  opt->type_size(1);
  opt->expected(1);
  // Repeating the option is an error rather than letting the first or last value win.
  opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  opt->check(CLI::IsMember(names_vector<E>()));
  return opt;
}

// A positional of E: its help shows the names as the value, e.g. "CHANNEL {stable,beta}".
template <class E>
CLI::Option* add_positional(CLI::App& app, const std::string& name, const std::string& help) {
  std::string shown = "{";
  for (auto n : value_names<E>()) {
    // The opening brace is already there, so a size above 1 means a name came before. For "on" and
    // "off" the text grows from "{" to "{on", "{on," and finally "{on,off}".
    if (shown.size() > 1) shown += ',';
    shown += n;
  }
  shown += '}';
  CLI::Option* opt = app.add_option(name, CLI::callback_t(), help, false);
  opt->type_size(1);
  opt->expected(1);
  opt->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  opt->type_name(shown);
  // The empty description keeps the help from printing the list of names a second time beside the
  // type name.
  opt->check(CLI::IsMember(names_vector<E>()).description(""));
  return opt;
}

// The names given here for subcommands, positionals and flags are looked up again as strings in
// decode_subcommand, so a rename has to be made in both.
void add_subcommands(CLI::App& app) {
  app.add_subcommand("open", "Open the dashboard in the default browser (starts the app if needed)");

  CLI::App* backend = app.add_subcommand("backend", "Show or switch the vantor backend channel");
  add_positional<VantorChannelArg>(*backend, "CHANNEL", "New backend channel; omit to show the current one");

  CLI::App* channel =
      app.add_subcommand("release-channel", "Show or switch the Korvane release channel");
  add_positional<ReleaseChannelArg>(*channel, "CHANNEL", "New release channel; omit to show the current one");

  CLI::App* startup =
      app.add_subcommand("startup", "Show or set whether the app launches at login");
  add_positional<OnOff>(*startup, "STATE", "New state; omit to show the current one");

  app.add_subcommand("update", "Update the desktop app, Korvane, and the vantor");

  CLI::App* logs = app.add_subcommand("logs", "Show recent dashboard log output");
  // Both spellings belong to one option, so looking up "--follow" also finds a use of "-f".
  add_flag(*logs, "-f,--follow", "Keep streaming new log lines");
  add_flag(*logs, "--open", "Open the logs folder in the file manager instead");

  app.add_subcommand("restart", "Restart the dashboard backend");
  app.add_subcommand("quit", "Quit the running app");

  CLI::App* status = app.add_subcommand("status", "Show app and backend status");
  add_flag(*status, "--json", "Print the status as JSON");

  CLI::App* api = app.add_subcommand(
      "api",
      "Stable, versioned JSON API for the vantor integration (hidden from help; not for "
      "interactive use). Emits newline-delimited JSON only");
  api->group("");  // hidden from the top-level help
  // Zero methods are allowed so that a bare `api` gets through the parser, and parse_args can
  // answer it with the help of `api`.
  api->require_subcommand(0, 1);
  // Each method names its own group: it would otherwise inherit api's hidden one.
  api->add_subcommand("version", "Print the API schema version and exit (no running app required)")
      ->group("Methods");
  api->add_subcommand("status", "Print app and backend status as one JSON object")->group("Methods");
  api->add_subcommand("check-update",
                      "Report whether any component has an update available, without installing")
      ->group("Methods");
  api->add_subcommand(
         "update",
         "Trigger the full update; streams JSON progress then a terminal reply. Non-interactive: the "
         "backend is restarted without any confirmation, so an unattended remote vantor recovers on "
         "its own")
      ->group("Methods");
}

template <class E>
std::optional<E> option_value(const CLI::App& sub, const std::string& name) {
  // The name must be one registered on this very app or subcommand, since CLI11 throws for an
  // unknown option.
  const CLI::Option* opt = sub.get_option(name);
  // An omitted option yields no value, which callers keep distinct from a default: for `backend`
  // it means showing the channel instead of switching it.
  if (opt->count() == 0 || opt->results().empty()) return std::nullopt;
  // The parser has checked the value against the names already.
  return value_from_name<E>(opt->results().front());
}

bool flag_given(const CLI::App& app, const std::string& name) { return app.get_option(name)->count() > 0; }

CliCommand decode_subcommand(const CLI::App& sub) {
  const std::string& name = sub.get_name();
  if (name == "open") return {CliCommand::Open{}};
  if (name == "backend") return {CliCommand::Backend{option_value<VantorChannelArg>(sub, "CHANNEL")}};
  if (name == "release-channel")
    return {CliCommand::ReleaseChannel{option_value<ReleaseChannelArg>(sub, "CHANNEL")}};
  if (name == "startup") return {CliCommand::Startup{option_value<OnOff>(sub, "STATE")}};
  if (name == "update") return {CliCommand::Update{}};
  if (name == "logs") return {CliCommand::Logs{flag_given(sub, "--follow"), flag_given(sub, "--open")}};
  if (name == "restart") return {CliCommand::Restart{}};
  if (name == "quit") return {CliCommand::Quit{}};
  if (name == "status") return {CliCommand::Status{flag_given(sub, "--json")}};
  // "api": the parser accepted it with a method (a missing method is handled before decoding).
  auto methods = sub.get_subcommands();
  ApiMethod method = ApiMethod::Version;
  if (!methods.empty()) method = value_from_name<ApiMethod>(methods.front()->get_name()).value_or(method);
  return {CliCommand::Api{method}};
}

// A flag of ours written with "=value": its name, else empty.
std::string_view flag_with_value(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    // What follows a bare "--" is positional text, so it is not searched for flags.
    if (arg == "--") break;
    for (auto flag : VALUELESS_FLAGS) {
      // The length is tested first, which keeps the index of the last test in range. `--json=true`
      // has 11 characters, starts with the 6 of `--json` and has '=' at index 6, so it matches;
      // `--jsonx` has 'x' there and is left to the parser.
      if (arg.size() > flag.size() && arg.compare(0, flag.size(), flag) == 0 && arg[flag.size()] == '=')
        return flag;
    }
  }
  return {};
}

template <class T>
std::string optional_debug(const std::optional<T>& v) {
  if (!v) return "None";
  return fmt::format("Some({})", debug_name(*v));
}

}  // namespace

template <>
std::span<const std::string_view> value_names<VantorChannelArg>() {
  return VANTOR_CHANNEL_NAMES;
}
template <>
std::span<const std::string_view> value_names<ReleaseChannelArg>() {
  return RELEASE_CHANNEL_NAMES;
}
template <>
std::span<const std::string_view> value_names<OnOff>() {
  return ON_OFF_NAMES;
}
template <>
std::span<const std::string_view> value_names<ApiMethod>() {
  return API_METHOD_NAMES;
}

std::string_view debug_name(VantorChannelArg v) {
  return v == VantorChannelArg::Stable ? "Stable" : "Beta";
}
std::string_view debug_name(ReleaseChannelArg v) {
  switch (v) {
    case ReleaseChannelArg::Stable: return "Stable";
    case ReleaseChannelArg::Beta: return "Beta";
    case ReleaseChannelArg::Dev: return "Dev";
  }
  // Reached only by a value outside the enumerators; it gives the function a result on every path.
  return "Stable";
}
std::string_view debug_name(OnOff v) { return v == OnOff::On ? "On" : "Off"; }
std::string_view debug_name(ApiMethod v) {
  switch (v) {
    case ApiMethod::Version: return "Version";
    case ApiMethod::Status: return "Status";
    case ApiMethod::CheckUpdate: return "CheckUpdate";
    case ApiMethod::Update: return "Update";
  }
  return "Version";
}

std::span<const std::string_view> subcommand_names() { return SUBCOMMAND_NAMES; }

bool is_subcommand_name(std::string_view name) {
  for (auto n : SUBCOMMAND_NAMES)
    if (n == name) return true;
  return false;
}

// Relies on the table order: index 0 gives "open" and index 3 gives "startup".
std::string_view subcommand_name(const CliCommand& command) { return SUBCOMMAND_NAMES[command.value.index()]; }

std::string debug_text(const CliCommand& command) {
  // std::visit needs an overload for each alternative, so a new command without one here does not
  // compile.
  struct Visitor {
    std::string operator()(const CliCommand::Open&) const { return "Open"; }
    std::string operator()(const CliCommand::Backend& c) const {
      // Doubled braces are fmt's escape for literal ones; a beta channel prints as "Backend {
      // channel: Some(Beta) }", an omitted one as "Backend { channel: None }".
      return fmt::format("Backend {{ channel: {} }}", optional_debug(c.channel));
    }
    std::string operator()(const CliCommand::ReleaseChannel& c) const {
      return fmt::format("ReleaseChannel {{ channel: {} }}", optional_debug(c.channel));
    }
    std::string operator()(const CliCommand::Startup& c) const {
      return fmt::format("Startup {{ state: {} }}", optional_debug(c.state));
    }
    std::string operator()(const CliCommand::Update&) const { return "Update"; }
    std::string operator()(const CliCommand::Logs& c) const {
      return fmt::format("Logs {{ follow: {}, open: {} }}", c.follow, c.open);
    }
    std::string operator()(const CliCommand::Restart&) const { return "Restart"; }
    std::string operator()(const CliCommand::Quit&) const { return "Quit"; }
    std::string operator()(const CliCommand::Status& c) const {
      return fmt::format("Status {{ json: {} }}", c.json);
    }
    std::string operator()(const CliCommand::Api& c) const {
      return fmt::format("Api({})", debug_name(c.method));
    }
  };
  return std::visit(Visitor{}, command.value);
}

std::string debug_text(const Cli& cli) {
  std::string command = cli.command ? fmt::format("Some({})", debug_text(*cli.command)) : "None";
  return fmt::format("Cli {{ command: {}, no_open_dashboard: {}, use_vantor: {}, vantor_channel: {} }}",
                     command, cli.no_open_dashboard, cli.use_vantor, debug_name(cli.vantor_channel));
}

std::unique_ptr<CLI::App> Cli::build_command() {
  auto app = std::make_unique<CLI::App>();
  app->name(PROGRAM_NAME);
  // Running without a subcommand is valid and leaves Cli::command empty; more than one is a usage
  // error.
  app->require_subcommand(0, 1);
  add_subcommands(*app);

  add_flag(*app, "--no-open-dashboard", "Don't open the dashboard in browser on startup");
  add_flag(*app, "--use-vantor",
           "Apply the `--vantor-channel` selection (stable or beta) to the vantor. Persists to "
           "settings \u2014 useful as a fallback when the tray menu is unavailable");
  // The default string is only text for the help. It does not count as a given value, so
  // from_parsed still sees the option as absent.
  add_value<VantorChannelArg>(*app, "--vantor-channel",
                              "Channel for the Korvane Vantor backend. Only takes effect together with "
                              "`--use-vantor`")
      ->type_name("VANTOR_CHANNEL")
      ->default_str(vantor_channel_default_text());

  app->description(DESCRIPTION);
  // Set after the subcommands: a subcommand copies its parent's footer when it is created.
  app->footer(CLOSING_NOTE);
  return app;
}

Cli Cli::from_parsed(const CLI::App& app) {
  // Starts from the defaults and overwrites the channel only when the option was given.
  Cli cli;
  cli.no_open_dashboard = flag_given(app, "--no-open-dashboard");
  cli.use_vantor = flag_given(app, "--use-vantor");
  if (auto v = option_value<VantorChannelArg>(app, "--vantor-channel")) cli.vantor_channel = *v;
  auto subs = app.get_subcommands();
  // The name check protects decode_subcommand, which treats any name it does not recognise as
  // "api".
  if (!subs.empty() && is_subcommand_name(subs.front()->get_name()))
    cli.command = decode_subcommand(*subs.front());
  return cli;
}

ParseOutcome parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto app = Cli::build_command();
  auto usage_status = [&](const CLI::Error& e) {
    // CLI11 prints a help request to out and returns 0, and prints real errors to err with codes
    // of its own. Those codes are all folded into 2, so callers see one status for wrong usage.
    int rc = app->exit(e, out, err);
    out.flush();
    err.flush();
    return rc == 0 ? 0 : 2;
  };

  // Runs before the parser, so `--help --json=true` reports the wrong flag instead of printing the
  // help.
  std::string_view flag = flag_with_value(args);
  if (!flag.empty())
    return usage_status(CLI::ParseError(fmt::format("{} does not take a value", flag),
                                        CLI::ExitCodes::ArgumentMismatch));

  // CLI11 takes the arguments in reverse order, without the program name.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // For `logs -f` the vector holds "-f", then "logs", because the parser takes arguments from
    // the back.
    app->parse(reversed);
  } catch (const CLI::ParseError& e) {
    return usage_status(e);
  }

  CLI::App* api = app->get_subcommand("api");
  if (api->parsed() && api->get_subcommands().empty()) {
    // The program name is passed as the prefix, so the usage line shows the full command and not
    // just `api`. The text goes to err because a missing method counts as wrong usage.
    err << api->help(PROGRAM_NAME);
    err.flush();
    return 2;
  }
  return Cli::from_parsed(*app);
}

ParseOutcome parse_command_line(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Skips the program name at index 0; with an argc of 0 or 1 the list is empty, which parses as a
  // plain start without a subcommand.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return parse_args(args, std::cout, std::cerr);
}

std::string help_text() { return Cli::build_command()->help(); }

}  // namespace cli
