// The command line of korvane-desktop: the value types shared by options and subcommand
// arguments, the parsed subcommand, the parsed command line and the CLI11 definition.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace CLI {
class App;
}

namespace cli {

// The backend line: stands for settings::Backend (Stable is vantor_stable, Beta vantor_beta).
enum class VantorChannelArg { Stable, Beta };
// The core tool's release channel: stands for settings::ReleaseChannel in the same order.
enum class ReleaseChannelArg { Stable, Beta, Dev };
// The launch-at-login request: On enables, Off disables.
enum class OnOff { On, Off };
// The methods of the hidden `api` subcommand.
enum class ApiMethod { Version, Status, CheckUpdate, Update };

// Command-line names of each value type, in declaration order (the value's index).
template <class E>
std::span<const std::string_view> value_names();

template <>
std::span<const std::string_view> value_names<VantorChannelArg>();
template <>
std::span<const std::string_view> value_names<ReleaseChannelArg>();
template <>
std::span<const std::string_view> value_names<OnOff>();
template <>
std::span<const std::string_view> value_names<ApiMethod>();

// The command-line name of a value: "stable", "check-update", ...
template <class E>
std::string_view value_name(E value) {
  return value_names<E>()[static_cast<std::size_t>(value)];
}

// The value whose command-line name is exactly `text` (case-sensitive), if any.
template <class E>
std::optional<E> value_from_name(std::string_view text) {
  auto names = value_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == text) return static_cast<E>(i);
  return std::nullopt;
}

// Debug texts: the value's name ("Stable", "CheckUpdate", ...).
std::string_view debug_name(VantorChannelArg v);
std::string_view debug_name(ReleaseChannelArg v);
std::string_view debug_name(OnOff v);
std::string_view debug_name(ApiMethod v);

// A parsed subcommand: one variant per subcommand, in the order of the help.
struct CliCommand {
  struct Open {
    bool operator==(const Open&) const = default;
  };
  struct Backend {
    std::optional<VantorChannelArg> channel;
    bool operator==(const Backend&) const = default;
  };
  struct ReleaseChannel {
    std::optional<ReleaseChannelArg> channel;
    bool operator==(const ReleaseChannel&) const = default;
  };
  struct Startup {
    std::optional<OnOff> state;
    bool operator==(const Startup&) const = default;
  };
  struct Update {
    bool operator==(const Update&) const = default;
  };
  struct Logs {
    bool follow = false;
    bool open = false;
    bool operator==(const Logs&) const = default;
  };
  struct Restart {
    bool operator==(const Restart&) const = default;
  };
  struct Quit {
    bool operator==(const Quit&) const = default;
  };
  struct Status {
    bool json = false;
    bool operator==(const Status&) const = default;
  };
  struct Api {
    ApiMethod method = ApiMethod::Version;
    bool operator==(const Api&) const = default;
  };

  using Variant =
      std::variant<Open, Backend, ReleaseChannel, Startup, Update, Logs, Restart, Quit, Status, Api>;
  Variant value;

  bool operator==(const CliCommand&) const = default;
};

// The ten subcommand names, in the order they are declared.
std::span<const std::string_view> subcommand_names();
// True exactly for the ten subcommand names, compared byte for byte.
bool is_subcommand_name(std::string_view name);
// The subcommand name of a parsed command ("release-channel", "api", ...).
std::string_view subcommand_name(const CliCommand& command);

// The parsed command line.
struct Cli {
  std::optional<CliCommand> command;
  bool no_open_dashboard = false;
  bool use_vantor = false;
  VantorChannelArg vantor_channel = VantorChannelArg::Beta;

  bool operator==(const Cli&) const = default;

  // A new CLI11 definition of the whole command line (top level, options, subcommands,
  // api methods). Named build_command because `command` is the subcommand field.
  static std::unique_ptr<CLI::App> build_command();

  // Fills a Cli from a definition that has parsed a command line.
  static Cli from_parsed(const CLI::App& app);
};

// Debug texts, e.g. `Cli { command: None, no_open_dashboard: false, use_vantor: true,
// vantor_channel: Stable }`, `Backend { channel: Some(Beta) }`, `Api(Version)`.
std::string debug_text(const CliCommand& command);
std::string debug_text(const Cli& cli);

// The outcome of parsing: the command line, or the exit status after the parser has
// printed help (0) or a usage error (2).
using ParseOutcome = std::variant<Cli, int>;

// Parses the arguments after the program name, printing help on `out` and usage errors
// on `err` as the command line's contract says.
ParseOutcome parse_args(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
// Parses the process arguments (argc may be 0) on the standard streams.
ParseOutcome parse_command_line(int argc, const char* const* argv);

// The help text of the top level, as `--help` prints it.
std::string help_text();

}  // namespace cli

template <>
struct fmt::formatter<cli::Cli> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const cli::Cli& c, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(cli::debug_text(c), ctx);
  }
};

template <>
struct fmt::formatter<cli::CliCommand> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const cli::CliCommand& c, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(cli::debug_text(c), ctx);
  }
};
